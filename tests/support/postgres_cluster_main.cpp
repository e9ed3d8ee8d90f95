// lockwell-test-postgres start|stop STATE_FILE: one throwaway PostgreSQL cluster for a whole
// test run (ctest runs this as the setup and cleanup of the suites that need PostgreSQL); the
// state file tells them where it is (LOCKWELL_TEST_POSTGRES).

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

#include "tests/support/postgres_cluster.h"

int main(int argc, char** argv) {
  using lockwell::test::PostgresCluster;
  if (argc != 3 || (std::string_view(argv[1]) != "start" && std::string_view(argv[1]) != "stop")) {
    std::fprintf(stderr, "usage: lockwell-test-postgres start|stop STATE_FILE\n");
    return 2;
  }
  const std::filesystem::path state = argv[2];
  try {
    if (std::string_view(argv[1]) == "start") {
      // A cluster left behind by an interrupted run goes first.
      if (std::filesystem::exists(state)) {
        try {
          auto old = PostgresCluster::attach(state);
          old->stop();
          std::filesystem::remove_all(old->folder());
        } catch (const std::exception&) {
        }
        std::filesystem::remove(state);
      }
      PostgresCluster cluster;
      cluster.save_state(state);
      cluster.detach();
      return 0;
    }
    auto cluster = PostgresCluster::attach(state);
    cluster->stop();
    std::filesystem::remove_all(cluster->folder());
    std::filesystem::remove(state);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lockwell-test-postgres: %s\n", e.what());
    return 1;
  }
}
