// lockwell-relay migrate: an SQLite relay database copied into PostgreSQL by the real command,
// checked by what relays on either database answer to the same requests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "relay/ids.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"

namespace lockwell::relay_server::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// status stays -1 when the child did not exit normally (see the WIFEXITED check). out and err hold
// the child's whole standard output and standard error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the file as raw bytes into one string, so the output is compared exactly as written.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs lockwell-relay with args; its exit status and output.
Outcome relay_command(const fs::path& dir, std::vector<std::string> args) {
  // The binary path comes from LOCKWELL_BINARY_DIR at build time and becomes argv[0]. argv points
  // into the strings of args, which stay alive until execv uses them.
  args.insert(args.begin(), LOCKWELL_BINARY_DIR "/relay/lockwell-relay");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path out = dir / "out.txt";
  const fs::path err = dir / "err.txt";
  // The child sends its stdout and stderr into files inside dir and then runs the command.
  // _exit(127) is reached only if execv fails, so the parent then sees status 127.
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // The files are read only after waitpid returns, when the child has finished writing. Each run
  // truncates out.txt and err.txt, so a result never mixes with an earlier command's output.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
}

// Each test gets a fresh temporary directory that holds the SQLite file and the command outputs.
// TearDown removes it whether the test passed or failed.
class RelayMigrate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lockwell-migrate-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern ends up holding the created path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Everything each person sees, through one relay: their projects with members and values,
// their teams with rosters and pending invitations.
std::string everything_seen(const std::string& base_url, const std::vector<TestPerson>& people) {
  // Raw answers are appended in a fixed order for each person. Comparing two results therefore
  // compares, byte for byte, what the relays return, including the order of every list.
  const Api a(base_url);
  std::string seen;
  for (const TestPerson& p : people) {
    const Answer projects = a.get("/projects", p.token);
    seen += projects.raw + "\n";
    for (const auto& project : projects.body["projects"]) {
      const std::string path = "/projects/" + project["id"].get<std::string>();
      seen += a.get(path, p.token).raw + "\n" + a.get(path + "/keys", p.token).raw + "\n";
    }
    const Answer teams = a.get("/teams", p.token);
    seen += teams.raw + "\n";
    for (const auto& team : teams.body["teams"]) {
      seen += a.get("/teams/" + team["id"].get<std::string>() + "/members", p.token).raw + "\n";
    }
  }
  return seen;
}

TEST_F(RelayMigrate, CopiesEverythingOnceAndRefusesANonEmptyTarget) {
  const std::string sqlite_url = "sqlite:" + (dir_ / "relay.sqlite3").string();
  std::vector<TestPerson> people;
  {
    test::RelayProcess source({}, sqlite_url);
    const Api a(source.base_url());
    for (const char* name : {"ann", "bob", "cai", "dee"}) {
      people.push_back(register_person(a, std::string(name) + "@example.com"));
    }
    const TestPerson& ann = people[0];
    const TestPerson& bob = people[1];
    std::string team;
    for (const char* name : {"web", "Api", "billing"}) {
      const Answer created = a.send("POST", "/projects", {{"name", name}}, ann.token);
      ASSERT_EQ(created.status, 201) << created.raw;
      // team ends up as the team_id of the last project created.
      team = created.body["project"]["team_id"];
    }
    // Joining order matters to rosters: cai joins before bob.
    join_team(sqlite_url, team, people[2].id);
    join_team(sqlite_url, team, bob.id);
    // Taking index 2 as "web" relies on the listing order. Of "web", "Api" and "billing", web
    // comes third when the list is sorted by name, not in creation order.
    const std::string web = a.get("/projects", ann.token).body["projects"][2]["id"];
    // web holds no values yet, so bob is added at version 1 with an empty keys map.
    ASSERT_EQ(a.send("POST", "/projects/" + web + "/members",
                     {{"person_id", bob.id}, {"expected_version", 1}, {"keys", json::object()}},
                     ann.token)
                  .status,
              200);
    // Each write must carry the version the client read, so it is fetched again before every PUT.
    // The names include an out-of-order pair and a non-ASCII name, so the stored order and the
    // encoding of names are both checked after the copy.
    for (const char* name : {"B_KEY", "A_KEY", "é"}) {
      const std::int64_t version = a.get("/projects/" + web, ann.token).body["project"]["encryption_version"];
      ASSERT_EQ(a.send("PUT", "/projects/" + web + "/keys/" + encode(name),
                       {{"ciphertext", ciphertext_for(2)}, {"expected_version", version}}, ann.token)
                    .status,
                200);
    }
    ASSERT_EQ(a.send("PATCH", "/teams/" + team, {{"members_can_manage_projects", true}}, ann.token).status, 200);
    ASSERT_EQ(a.send("POST", "/teams/" + team + "/invites", {{"email", "New@Example.com"}}, ann.token).status,
              200);
    ASSERT_EQ(a.send("POST", "/projects", {{"name", "bob's own"}}, bob.token).status, 201);
  }
  // A relay on the same SQLite file records the reference answers. It is stopped again before the
  // migration reads that file.
  test::RelayProcess before({}, sqlite_url);
  const std::string seen_before = everything_seen(before.base_url(), people);
  before.stop();
  // Makes sure the reference text really contains the data, so that the comparison after the copy
  // cannot pass on empty answers.
  for (const char* shown : {"B_KEY", "New@Example.com", "bob's own", "\"members_can_manage_projects\":true"}) {
    ASSERT_NE(seen_before.find(shown), std::string::npos) << shown << " in\n" << seen_before;
  }

  const std::string target = test::PostgresCluster::shared().create_database();
  const Outcome copied = relay_command(dir_, {"migrate", "--from", sqlite_url, "--to", target});
  ASSERT_EQ(copied.status, 0) << copied.err;
  // The labels must match with their exact padding. Ann's three projects plus "bob's own" give
  // projects 4, the three PUTs to web give project_values 3, and the single invite gives
  // invitations 1.
  for (const char* line : {"people           4\n", "teams            4\n", "team_members     6\n",
                           "invitations      1\n", "projects         4\n", "project_values   3\n",
                           "tokens           4\n", "project_members  5\n", "digest           sha256:",
                           "copied and verified"}) {
    EXPECT_NE(copied.out.find(line), std::string::npos) << line << " in\n" << copied.out;
  }

  test::RelayProcess after({}, target);
  // The same people and tokens are asked the same questions, so ids, tokens, versions and list
  // order must all survive the copy unchanged.
  EXPECT_EQ(everything_seen(after.base_url(), people), seen_before);
  after.stop();

  // A second copy into the now filled database is refused and changes nothing.
  const Outcome again = relay_command(dir_, {"migrate", "--from", sqlite_url, "--to", target});
  // A refused second run exits with 1, and stderr says the target is "not empty".
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  // The people count stays at 4, so the refused run added nothing.
  EXPECT_EQ(test::count_rows(target, "SELECT count(*) FROM people WHERE id <> ?1", ""), 4);
  // Drops the test's database so it does not stay in the shared cluster.
  test::PostgresCluster::shared().drop_database(target);
}

// Wrong or unreachable databases are refused with a sentence that never holds the password.
TEST_F(RelayMigrate, RefusesBadEndsWithoutEchoingAPassword) {
  const std::string sqlite_url = "sqlite:" + (dir_ / "relay.sqlite3").string();
  { test::RelayProcess source({}, sqlite_url); }
  // No server listens in a directory that does not exist, so connecting fails. The password is a
  // marker that must never appear in the command's output.
  const std::string unreachable =
      "postgresql://lockwell:pw-not-shown@/nodb?host=" + (dir_ / "no-server").string() + "&port=1";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The cases are, in order: a good source with an unreachable target, a missing source file, a
  // PostgreSQL URL given as the source, and no --to at all.
  const Case cases[] = {
      {{"migrate", "--from", sqlite_url, "--to", unreachable}, "cannot connect"},
      {{"migrate", "--from", "sqlite:" + (dir_ / "missing.sqlite3").string(), "--to", unreachable},
       "does not exist"},
      {{"migrate", "--from", unreachable, "--to", sqlite_url}, "--from must be sqlite:PATH"},
      {{"migrate", "--from", sqlite_url}, "--to is required"},
  };
  for (const Case& c : cases) {
    const Outcome run = relay_command(dir_, c.args);
    // Only a nonzero status is required. The expected sentence in stderr is what tells the cases
    // apart.
    EXPECT_NE(run.status, 0) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("pw-not-shown"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("pw-not-shown"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace lockwell::relay_server::testing
