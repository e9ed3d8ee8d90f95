// lockwell-relay backup: a copy of the SQLite database taken while a writer keeps changing it
// is one consistent snapshot, and a relay started on the copy serves what it holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"

namespace lockwell::relay_server::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome relay_command(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), LOCKWELL_BINARY_DIR "/relay/lockwell-relay");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path err = dir / "backup-err.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(err);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
}

// One integer from a query on the file.
std::int64_t query(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

TEST(RelayBackup, CopiesAConsistentSnapshotWhileAWriterRuns) {
  test::RelayProcess relay({"--max-projects-per-person", "100000"});
  const fs::path dir = relay.data_dir().parent_path();
  const TestPerson ann = register_person(Api(relay.base_url()), "ann.backup@example.com");

  // Each write creates a project together with its owner's membership in one transaction, and
  // one value in a second: a torn copy would show a project without its member.
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::thread writer([&] {
    const Api a(relay.base_url());
    while (!stop.load()) {
      const Answer project = a.send("POST", "/projects", {{"name", "p"}}, ann.token);
      if (project.status != 201) continue;
      const std::string id = project.body["project"]["id"];
      a.send("PUT", "/projects/" + id + "/keys/V",
             {{"ciphertext", ciphertext_for(1)}, {"expected_version", 1}}, ann.token);
      ++created;
    }
  });
  // Waits (boundedly: a writer that stopped fails the test instead of hanging it) for `n`
  // more writes.
  const auto writes_pass = [&](int target) {
    for (int i = 0; i < 3000 && created.load() < target; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return created.load() >= target;
  };
  if (!writes_pass(20)) {
    stop = true;
    writer.join();
    FAIL() << "the writer is stuck";
  }

  std::int64_t previous = 0;
  const fs::path copy = dir / "backups" / "relay.sqlite3";
  fs::create_directories(copy.parent_path());
  for (int round = 0; round < 3; ++round) {
    const Outcome done = relay_command(
        dir, {"backup", "--database", "sqlite:" + relay.database_path().string(), copy.string()});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(
        query(copy, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
    const std::int64_t projects = query(copy, "SELECT count(*) FROM projects");
    EXPECT_GT(projects, previous) << "the writer ran on, the copy must hold more";
    previous = projects;
    EXPECT_EQ(query(copy,
                    "SELECT count(*) FROM projects p WHERE NOT EXISTS (SELECT 1 FROM "
                    "project_members m WHERE m.project_id = p.id)"),
              0);
    EXPECT_FALSE(fs::exists(copy.string() + ".partial"));
    EXPECT_EQ(fs::status(copy).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_TRUE(writes_pass(created.load() + 5)) << "the writer is stuck";
  }
  stop = true;
  writer.join();
  relay.stop();

  // Restoring is starting a relay on the copy: Ann's token still works and her projects are
  // there.
  test::RelayProcess restored({}, "sqlite:" + copy.string());
  const Answer listed = Api(restored.base_url()).get("/projects", ann.token);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(static_cast<std::int64_t>(listed.body["projects"].size()), previous);
}

TEST(RelayBackup, RefusesWhatItCannotCopy) {
  test::RelayProcess relay;
  const fs::path dir = relay.data_dir().parent_path();
  relay.stop();
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"backup", "--database", "postgresql://u@h/db", (dir / "x").string()}, "pg_dump"},
      {{"backup", "--database", "sqlite:" + (dir / "missing.sqlite3").string(),
        (dir / "x").string()},
       "no database"},
      {{"backup", "--database", "sqlite:" + relay.database_path().string(), dir.string()},
       "is a folder"},
      {{"backup"}, "path is required"},
  };
  for (const auto& c : cases) {
    const Outcome done = relay_command(dir, c.args);
    EXPECT_NE(done.status, 0) << c.says;
    EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
  }
}

}  // namespace
}  // namespace lockwell::relay_server::testing
