// The value cache as the commands that read values use it (run, pull, get, ls): the real
// binary, a real relay that goes away, the session's keyring.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "app/value_cache/value_cache.h"
#include "tests/support/lockwell_process_fixture.h"
#include "tests/support/relay_people.h"

namespace lockwell::cli {
namespace {

using testing::Env;
using testing::Outcome;
namespace fs = std::filesystem;

constexpr std::string_view kNothingCached =
    "No values of this project are cached on this machine; run once with the relay reachable.\n";

struct StatOf {
  ino_t inode = 0;
  std::int64_t size = -1;
};
StatOf stat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_size)};
}

// A command that reads a project's values, and where its options go: right after the command's
// name (before run's "--").
struct Reader {
  std::string name;
  std::vector<std::string> rest;
  std::vector<std::string> args(const std::string& project,
                                std::vector<std::string> options = {}) const {
    std::vector<std::string> out = {name, "--project", project};
    out.insert(out.end(), options.begin(), options.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
};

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

TEST_F(ValueCacheTest, EveryCommandThatReadsValuesUsesTheCacheTheSameWay) {
  const std::string secret = "s3cret-for-every-command";
  const std::string id = project_with({{"API", secret}, {"B", "bee"}});
  struct Case {
    Reader reader;
    std::string out;  // what it prints with fresh values
  };
  const std::vector<Case> cases = {
      {{"pull", {}}, "API=" + secret + "\nB=bee\n"},
      {{"pull", {"--format", "json"}}, "{\n  \"API\": \"" + secret + "\",\n  \"B\": \"bee\"\n}\n"},
      {{"get", {"API"}}, secret},
      {{"ls", {}}, ""},  // names and dates; checked below
      {{"run", {"--", "printenv", "API"}}, secret + "\n"},
  };

  // Nothing cached: offline has nothing to offer; --no-cache reads the relay and keeps nothing.
  for (const Case& c : cases) {
    Outcome offline = run(c.reader.args(id, {"--offline"}));
    EXPECT_EQ(offline.exit_code, 1) << c.reader.name;
    EXPECT_EQ(offline.out, "") << c.reader.name;
    EXPECT_EQ(offline.err, kNothingCached) << c.reader.name;

    Outcome uncached = run(c.reader.args(id, {"--no-cache"}));
    EXPECT_EQ(uncached.exit_code, 0) << c.reader.name << ": " << uncached.err;
    if (!c.out.empty()) {
      EXPECT_EQ(uncached.out, c.out) << c.reader.name;
    }
    EXPECT_TRUE(cache_files().empty()) << c.reader.name;
  }

  // Each command fills the cache by itself, with ciphertexts only.
  std::vector<std::string> fresh_out;
  for (const Case& c : cases) {
    fs::remove_all(cache_ / "lockwell");
    Outcome fresh = run(c.reader.args(id));
    EXPECT_EQ(fresh.exit_code, 0) << c.reader.name << ": " << fresh.err;
    EXPECT_EQ(fresh.err, "") << c.reader.name;
    if (!c.out.empty()) {
      EXPECT_EQ(fresh.out, c.out) << c.reader.name;
    }
    ASSERT_EQ(cache_files().size(), 1u) << c.reader.name;
    EXPECT_EQ(testing::read_all(cache_files()[0]).find(secret), std::string::npos);
    fresh_out.push_back(fresh.out);
  }
  EXPECT_TRUE(fresh_out[3].starts_with("NAME")) << fresh_out[3];
  EXPECT_NE(fresh_out[3].find("\nAPI "), std::string::npos) << fresh_out[3];
  EXPECT_EQ(fresh_out[3].find(secret), std::string::npos);

  // The relay goes away: the cached copy serves and the default mode says so; --no-cache fails
  // in one sentence and writes nothing.
  const std::string url = relay_->base_url();
  ASSERT_EQ(relay_->stop(), 0);
  const fs::path entry = cache_files()[0];
  const std::string cached = testing::read_all(entry);
  const fs::path output = root_ / "out.env";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Reader& reader = cases[i].reader;
    Outcome fallback = run(reader.args(id));
    EXPECT_EQ(fallback.exit_code, 0) << reader.name << ": " << fallback.err;
    EXPECT_EQ(fallback.out, fresh_out[i]) << reader.name;
    EXPECT_TRUE(fallback.err.starts_with("lockwell: relay unreachable; using values cached "))
        << reader.name << ": " << fallback.err;
    EXPECT_TRUE(fallback.err.ends_with(" s ago\n")) << fallback.err;
    EXPECT_EQ(std::count(fallback.err.begin(), fallback.err.end(), '\n'), 1) << fallback.err;

    Outcome offline = run(reader.args(id, {"--offline"}));
    EXPECT_EQ(offline.exit_code, 0) << reader.name << ": " << offline.err;
    EXPECT_EQ(offline.out, fresh_out[i]) << reader.name;
    EXPECT_EQ(offline.err, "") << reader.name;

    std::vector<std::string> options = {"--no-cache"};
    if (reader.name == "pull") options = {"--no-cache", "-o", output.string()};
    Outcome refused = run(reader.args(id, options));
    EXPECT_EQ(refused.exit_code, 1) << reader.name;
    EXPECT_EQ(refused.out, "") << reader.name;
    EXPECT_TRUE(refused.err.starts_with("Can't reach the relay at " + url + ".")) << refused.err;
    EXPECT_FALSE(fs::exists(output)) << reader.name;
    EXPECT_EQ(testing::read_all(entry), cached) << reader.name;
  }

  // Offline, a project must be named by its id: no relay can look a name up.
  Outcome by_name = run({"ls", "--offline", "--project", "Run 1"});
  EXPECT_EQ(by_name.exit_code, 1);
  EXPECT_EQ(by_name.err,
            "Offline, name the project by its id (`lockwell projects` lists them), "
            "not by \"Run 1\".\n");
  // An empty LOCKWELL_PROJECT names no project (the folder's link would be next).
  Outcome empty_variable = run({"ls", "--offline"}, {{"LOCKWELL_PROJECT", ""}});
  EXPECT_EQ(empty_variable.err,
            "No project is linked to this folder; run `lockwell link PROJECT` "
            "here, or pass --project NAME.\n");
  Outcome both = run({"ls", "--offline", "--no-cache", "--project", id});
  EXPECT_EQ(both.exit_code, 2) << both.err;
}

TEST_F(ValueCacheTest, AnUnchangedProjectIsNotDownloadedAgain) {
  const std::string id = project_with({{"A", "one"}});
  ASSERT_EQ(run({"ls", "--project", id}).exit_code, 0);
  ASSERT_EQ(cache_files().size(), 1u);
  const fs::path entry = cache_files()[0];
  const StatOf first = stat_of(entry);

  // The project's version is unchanged, so the cached list is the relay's: nothing is
  // downloaded and the entry is not written again (a rewrite would replace the file).
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "--project", id, "A"},
        std::vector<std::string>{"run", "--project", id, "--", "printenv", "A"}}) {
    Outcome same = run(args);
    EXPECT_EQ(same.exit_code, 0) << same.err;
    EXPECT_TRUE(same.out.starts_with("one")) << same.out;
    EXPECT_EQ(stat_of(entry).inode, first.inode) << args[0];
  }

  // Each kind of change moves the version, and the next read downloads the new list.
  ASSERT_TRUE(commands::set_key(id, "A", core::SecretString("two")).has_value());
  Outcome changed = run({"get", "--project", id, "A"});
  EXPECT_EQ(changed.out, "two");
  EXPECT_NE(stat_of(entry).inode, first.inode);

  const StatOf second = stat_of(entry);
  ASSERT_TRUE(commands::delete_key(id, "A").has_value());
  Outcome deleted = run({"get", "--project", id, "A"});
  EXPECT_EQ(deleted.exit_code, 1);
  EXPECT_EQ(deleted.err, "Run 1 has no value called A.\n");
  EXPECT_NE(stat_of(entry).inode, second.inode);

  // An entry that cannot be read is downloaded again, not trusted.
  std::ofstream(entry, std::ios::trunc) << "{\"relay_url\": 5}";
  ::chmod(entry.c_str(), 0600);
  Outcome damaged = run({"ls", "--project", id, "--json"});
  EXPECT_EQ(damaged.exit_code, 0) << damaged.err;
  EXPECT_EQ(damaged.out, "[]\n");
  EXPECT_TRUE(commands::parse_cached_values(testing::read_all(entry)).has_value());

  // A copy downloaded long ago but confirmed current just now is as fresh as a download: with
  // the relay then gone, the notice counts from the confirmation.
  auto aged = commands::parse_cached_values(testing::read_all(entry));
  ASSERT_TRUE(aged.has_value());
  const std::time_t three_hours_ago = std::time(nullptr) - 3 * 3600;
  aged->fetched_at = three_hours_ago;
  std::ofstream(entry, std::ios::trunc) << commands::cached_values_text(*aged);
  const timespec times[2] = {{three_hours_ago, 0}, {three_hours_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, 0), 0);
  ASSERT_EQ(run({"ls", "--project", id}).exit_code, 0);
  ASSERT_EQ(relay_->stop(), 0);
  Outcome fallback = run({"ls", "--project", id});
  EXPECT_EQ(fallback.exit_code, 0) << fallback.err;
  EXPECT_TRUE(fallback.err.ends_with(" s ago\n")) << fallback.err;
}

TEST_F(ValueCacheTest, ARemovedMemberLosesTheCachedCopyAtTheNextContact) {
  // The owner is another person with a home of their own; this test's person is the member.
  const fs::path owner_home = root_ / "owner-home";
  fs::create_directories(owner_home);
  const Env owner = {{"LOCKWELL_HOME", owner_home.string()}};
  const std::string owner_email = "owner." + std::to_string(::getpid()) + "." + email_;
  ASSERT_EQ(run({"setup", "--email", owner_email, "--relay", relay_->base_url()}, owner).exit_code,
            0);
  Outcome created = run({"call", "create_project", R"({"name":"Shared"})"}, owner);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string id = nlohmann::json::parse(created.out)["project"]["id"];
  const std::string team = nlohmann::json::parse(created.out)["project"]["team_id"];
  ASSERT_EQ(run({"set", "--project", id, "K", "shared-value"}, owner).exit_code, 0);
  relay_server::testing::join_team(relay_->database_url(), team, person_id_);

  for (const Reader& reader : {Reader{"ls", {}}, Reader{"get", {"K"}}, Reader{"pull", {}},
                               Reader{"run", {"--", "true"}}}) {
    Outcome shared = run({"share", "--project", id, email_}, owner);
    ASSERT_EQ(shared.exit_code, 0) << shared.err;
    Outcome read = run({"get", "--project", id, "K"});
    ASSERT_EQ(read.out, "shared-value") << read.err;
    ASSERT_EQ(cache_files().size(), 1u);

    ASSERT_EQ(run({"unshare", "--project", id, email_}, owner).exit_code, 0);
    Outcome removed = run(reader.args(id));
    EXPECT_EQ(removed.exit_code, 1) << reader.name;
    EXPECT_EQ(removed.out, "") << reader.name;
    EXPECT_EQ(std::count(removed.err.begin(), removed.err.end(), '\n'), 1) << removed.err;
    EXPECT_TRUE(cache_files().empty()) << reader.name;
    EXPECT_EQ(run(reader.args(id, {"--offline"})).err, kNothingCached) << reader.name;
  }

  // A project list is a contact too: the projects missing from it lose their copies, and the
  // others keep theirs.
  const std::string own = project_with({{"MINE", "kept"}});
  ASSERT_EQ(run({"share", "--project", id, email_}, owner).exit_code, 0);
  ASSERT_EQ(run({"ls", "--project", id}).exit_code, 0);
  ASSERT_EQ(run({"ls", "--project", own}).exit_code, 0);
  ASSERT_EQ(cache_files().size(), 2u);
  ASSERT_EQ(run({"unshare", "--project", id, email_}, owner).exit_code, 0);
  Outcome listed = run({"projects"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("Shared"), std::string::npos) << listed.out;
  EXPECT_EQ(cache_files().size(), 1u);
  EXPECT_EQ(run({"ls", "--offline", "--project", id}).err, kNothingCached);
  EXPECT_EQ(run({"get", "--offline", "--project", own, "MINE"}).out, "kept");
}

}  // namespace
}  // namespace lockwell::cli
