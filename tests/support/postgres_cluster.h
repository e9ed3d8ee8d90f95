#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace lockwell::test {

// A real PostgreSQL server for tests, private to them: initdb in a fresh temporary folder, the
// Unix socket in that folder (no TCP listener), a free port number, no system service, trust
// authentication for its one role "lockwell". Run as root, the server runs as the user
// "nobody" (PostgreSQL refuses to run as root), which owns the folder. Failures throw
// std::runtime_error: a test that needs PostgreSQL fails without it, it never skips.
class PostgresCluster {
 public:
  // Creates and starts a new cluster.
  PostgresCluster();
  // Stops the cluster (when this object started it) and removes its folder.
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // The cluster every suite of this process shares: the one named by the state file in
  // $LOCKWELL_TEST_POSTGRES, else the ctest run's (started once for the whole run by
  // lockwell-test-postgres, state in <build>/test-postgres.state), else one started on first
  // use and stopped when the process exits.
  static PostgresCluster& shared();

  // A fast shutdown, and a start on the same folder and port (a database outage).
  void stop();
  void start();

  // libpq URI of a database of this cluster.
  std::string url(const std::string& database) const;
  // A new, empty database; answers its URL.
  std::string create_database();
  // Drops the database the URL names (ending its sessions), then optionally creates it again.
  void drop_database(const std::string& database_url, bool recreate = false);

  // For lockwell-test-postgres: writes/reads the folder and port to/from a state file.
  void save_state(const std::filesystem::path& file) const;
  static std::unique_ptr<PostgresCluster> attach(const std::filesystem::path& file);
  // Keep the cluster running when this object goes away (the state file's owner stops it).
  void detach() { owned_ = false; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Attach {};
  PostgresCluster(Attach, std::filesystem::path folder, int port);
  void admin(const std::string& sql) const;

  std::filesystem::path folder_;  // socket folder; the data lives in folder_/data
  int port_ = 0;
  bool owned_ = true;
  bool running_ = false;
};

// The database backend the relay suites run against: PostgreSQL when LOCKWELL_TEST_BACKEND is
// "postgresql", else SQLite.
bool testing_postgres();

// A fresh, empty database of the backend under test: "sqlite:<folder>/relay.sqlite3", or a new
// database in the shared PostgreSQL cluster.
std::string fresh_database_url(const std::filesystem::path& folder);

// Counts rows: sql is "SELECT count(*) ..." with one text parameter written ?1, run against
// either backend's database URL.
long long count_rows(const std::string& database_url, const std::string& sql,
                     const std::string& parameter);

}  // namespace lockwell::test
