// The value cache as `lockwell run` uses it: the real binary, a real relay that goes away, the
// session's keyring.
#include <sys/stat.h>

#include "app/cli/lockwell_process_fixture.h"

namespace lockwell::cli {
namespace {

using testing::Outcome;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class ValueCacheTest : public testing::LockwellProcessTest {
 protected:
  void SetUp() override {
    LockwellProcessTest::SetUp();
    if (relay_->base_url().empty()) relay_->restart();
    set_up_person();
  }
  void TearDown() override {
    if (relay_->base_url().empty()) relay_->restart();
    LockwellProcessTest::TearDown();
  }
  // The value lists under this test's cache folder (one folder per account; the completion's
  // name list lies beside them).
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> files;
    if (!fs::exists(cache_ / "lockwell")) return files;
    for (const auto& entry : fs::recursive_directory_iterator(cache_ / "lockwell")) {
      if (entry.is_regular_file() && entry.path().parent_path() != cache_ / "lockwell") {
        files.push_back(entry.path());
      }
    }
    return files;
  }
};

TEST_F(ValueCacheTest, RelayGoneTheCachedCiphertextsServeAndSaySo) {
  const std::string secret = "cached-secret-4711";
  const std::string id = project_with({{"API", secret}});
  const std::vector<std::string> printenv = {"run", "--project", id, "--", "printenv", "API"};

  Outcome fresh = run(printenv);
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, secret + "\n");
  EXPECT_EQ(fresh.err, "");

  // Private folders and files, holding no plaintext.
  const auto files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(cache_ / "lockwell"), 0700u);
  EXPECT_EQ(mode_of(files[0].parent_path()), 0700u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(testing::read_all(files[0]).find(secret), std::string::npos);

  ASSERT_EQ(relay_->stop(), 0);
  Outcome fallback = run(printenv);
  EXPECT_EQ(fallback.exit_code, 0) << fallback.err;
  EXPECT_EQ(fallback.out, secret + "\n");
  EXPECT_TRUE(fallback.err.starts_with("lockwell: relay unreachable; using values cached "))
      << fallback.err;
  EXPECT_TRUE(fallback.err.ends_with(" s ago\n")) << fallback.err;

  std::vector<std::string> offline = printenv;
  offline.insert(offline.begin() + 1, "--offline");
  Outcome quiet = run(offline);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, secret + "\n");
  EXPECT_EQ(quiet.err, "");

  std::vector<std::string> no_cache = printenv;
  no_cache.insert(no_cache.begin() + 1, "--no-cache");
  Outcome refused = run(no_cache);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("Can't reach the relay")) << refused.err;
}

TEST_F(ValueCacheTest, OfflineNeverAsksTheRelayAndLosingTheProjectDropsItsCopy) {
  const std::string id = project_with({{"K", "value-one"}});
  // Nothing cached yet: offline has nothing to offer, and says what to do.
  Outcome empty = run({"run", "--offline", "--project", id, "--", "true"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err,
            "No values of this project are cached on this machine; run once with the relay "
            "reachable.\n");

  ASSERT_EQ(run({"run", "--project", id, "--", "true"}).exit_code, 0);
  ASSERT_EQ(cache_files().size(), 1u);

  // A change on the relay is seen by the next run, not hidden by the cache.
  ASSERT_TRUE(commands::set_key(id, "K", core::SecretString("value-two")).has_value());
  Outcome changed = run({"run", "--project", id, "--", "printenv", "K"});
  EXPECT_EQ(changed.out, "value-two\n");

  // The project goes (for this person it is the same as being removed from it): the next
  // contact with the relay drops the cached copy, and offline has nothing any more.
  ASSERT_TRUE(commands::delete_project(id).has_value());
  Outcome gone = run({"run", "--project", id, "--", "true"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_TRUE(cache_files().empty());
  EXPECT_EQ(run({"run", "--offline", "--project", id, "--", "true"}).exit_code, 1);
}

}  // namespace
}  // namespace lockwell::cli
