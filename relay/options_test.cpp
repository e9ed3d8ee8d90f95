#include "relay/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace lockwell::relay_server {
namespace {

// SQLite: twice the cores, within 2 and the pool. PostgreSQL: the pool, at least 2.
TEST(RequestWorkers, FollowTheDatabase) {
  const std::size_t twice_the_cores = 2 * std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    const char* url;
    int pool;
    std::size_t workers;
  };
  const Case cases[] = {
      {"postgresql://relay@db/relay", 1, 2},
      {"postgresql://relay@db/relay", 40, 40},
      {"postgres://relay@db/relay", 7, 7},
      {"sqlite:/var/lib/relay.sqlite3", 1, 2},
      {"sqlite:/var/lib/relay.sqlite3", 1000, twice_the_cores},
      {"sqlite:/var/lib/relay.sqlite3", 3, std::min<std::size_t>(twice_the_cores, 3)},
  };
  for (const Case& c : cases) {
    Options options;
    options.database_url = c.url;
    options.database_pool = c.pool;
    EXPECT_EQ(request_workers(options), c.workers) << c.url << " pool " << c.pool;
  }
}

TEST(WipeSetting, LeavesNothingBehind) {
  std::string url = "postgresql://relay:secret@db/relay";
  const char* const bytes = url.data();
  const std::size_t size = url.size();
  wipe_setting(url);
  EXPECT_TRUE(url.empty());
  // The buffer is still the string's own (clear keeps the capacity), now zeros.
  EXPECT_EQ(url.data(), bytes);
  EXPECT_EQ(std::count(bytes, bytes + size, '\0'), static_cast<std::ptrdiff_t>(size));
}

}  // namespace
}  // namespace lockwell::relay_server
