// The human commands as people run them: the real lockwell binary, a real lockwell-relay and
// the real keyring of the test session. Each person is a LOCKWELL_HOME of their own, set up
// with `lockwell setup`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/env_values.h"
#include "tests/support/lockwell_cli.h"
#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using lockwell::test::CliOutcome;
using lockwell::test::CliRun;
using nlohmann::json;

// Reads the whole file as bytes. A file that can't be opened yields an empty string rather than an
// error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One test user: the address they set up with and the LOCKWELL_HOME folder holding that setup.
struct Person {
  std::string email;
  fs::path home;
};

// One relay serves every test of the suite, while each test gets its own temporary folder, work
// folder and cache.
class Cli : public ::testing::Test {
 protected:
  // Created once for the suite and held by a raw pointer in a static member; TearDownTestSuite
  // deletes it and clears the pointer.
  static void SetUpTestSuite() { relay_ = new lockwell::test::RelayProcess(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  void SetUp() override {
    // work_ is each command's default current directory, so link files and output files of a test
    // land here.
    work_ = root_ / "work";
    fs::create_directories(work_);
  }

  // A new person on the relay (a fresh address per call; the relay outlives each test).
  Person person(const std::string& name) {
    static int serial = 0;
    Person p{name + "." + std::to_string(++serial) + "@example.com",
             root_ / ("home-" + std::to_string(serial))};
    // A failed setup is only EXPECTed, so the caller still gets a Person and later commands show
    // the real failure.
    const CliOutcome setup = run(p, {"setup", "--email", p.email, "--relay", url()});
    EXPECT_EQ(setup.exit_code, 0) << setup.err;
    return p;
  }

  // Builds the command without running it, so a test can change env or args first. All people in
  // one test share one cache folder. LOCKWELL_RELAY, LOCKWELL_PROJECT and NO_COLOR are listed with
  // no value, and tests that need one set it on the returned CliRun.
  CliRun as(const Person& p, std::vector<std::string> args, std::string input = "",
            fs::path cwd = {}) {
    return CliRun{std::move(args),
                  {{"LOCKWELL_HOME", p.home.string()},
                   {"XDG_CACHE_HOME", (root_ / "cache").string()},
                   {"LOCKWELL_RELAY", std::nullopt},
                   {"LOCKWELL_PROJECT", std::nullopt},
                   {"NO_COLOR", std::nullopt}},
                  std::move(input),
                  cwd.empty() ? work_ : cwd};
  }
  // Same as as(), but runs the command at once and returns its exit code, stdout and stderr.
  CliOutcome run(const Person& p, std::vector<std::string> args, std::string input = "",
                 fs::path cwd = {}) {
    return lockwell::test::run_lockwell(as(p, std::move(args), std::move(input), std::move(cwd)));
  }

  // Creates a project through the machine interface; returns its id.
  std::string project(const Person& p, const std::string& name) {
    // Goes through call create_project and reads project.id from its JSON, so tests get a distinct
    // id even when project names repeat.
    const CliOutcome made = run(p, {"call", "create_project", json{{"name", name}}.dump()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return json::parse(made.out)["project"]["id"].get<std::string>();
  }

  void set(const Person& p, const std::string& project, const std::string& name,
           const std::string& value) {
    // The value goes through stdin, not argv, so no command-line warning is printed. A failed
    // ASSERT returns from this helper only; the calling test goes on.
    const CliOutcome stored = run(p, {"set", "--project", project, name}, value);
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }

  // The relay's base address; setup output, status and link files are compared against exactly
  // this string.
  static std::string url() { return relay_->base_url(); }

  static lockwell::test::RelayProcess* relay_;
  lockwell::test::TempFolder folder_{"cli"};
  // Declared after folder_ so it is initialized from the already-constructed temporary folder;
  // members are initialized in declaration order.
  const fs::path root_ = folder_.path();
  fs::path work_;
};

lockwell::test::RelayProcess* Cli::relay_ = nullptr;

TEST_F(Cli, AccountCommandsDescribeThisMachine) {
  const Person ada = person("ada");

  const CliOutcome status = run(ada, {"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // The padding is part of the searched text, as is the trailing newline, so the value must start
  // in the same column and end the line.
  EXPECT_NE(status.out.find("email        " + ada.email + "\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("relay        " + url() + "\n"), std::string::npos) << status.out;
  // Fingerprint shape: four groups of four uppercase hex digits joined by dashes, such as
  // 0A1B-2C3D-4E5F-6071.
  EXPECT_TRUE(
      std::regex_search(status.out, std::regex("fingerprint  [0-9A-F]{4}(-[0-9A-F]{4}){3}\n")))
      << status.out;

  const json status_json = json::parse(run(ada, {"status", "--json"}).out);
  EXPECT_EQ(status_json["ready"], true);
  EXPECT_EQ(status_json["email"], ada.email);
  // The JSON fingerprint must be the same string the text form printed.
  EXPECT_NE(status.out.find(status_json["fingerprint"].get<std::string>()), std::string::npos);

  EXPECT_EQ(run(ada, {"whoami"}).out, ada.email + "\n");
  EXPECT_EQ(json::parse(run(ada, {"whoami", "--json"}).out)["relay_url"], url());

  // Running setup again for the same account changes nothing and says so the same way.
  const CliOutcome again = run(ada, {"setup", "--email", ada.email, "--relay", url() + "/"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // rfind from position 0 is a starts-with test. The relay given with a trailing slash must be
  // reported without it.
  EXPECT_EQ(again.out.rfind("Set up " + ada.email + " on " + url() + ".\n", 0), 0u) << again.out;

  struct Failure {
    std::vector<std::string> args;
    std::string err;
  };
  // This person was never set up, so every command but setup must fail with the one sentence; the
  // setup case fails on the malformed address instead.
  const Person nobody{"", root_ / "nobody"};
  const Failure failures[] = {
      {{"setup", "--email", "not-an-address", "--relay", url()},
       "That doesn't look like an email address.\n"},
      {{"status"}, "Not set up on this Mac yet.\n"},
      {{"whoami"}, "Not set up on this Mac yet.\n"},
      {{"projects"}, "Not set up on this Mac yet.\n"},
  };
  for (const Failure& f : failures) {
    const CliOutcome outcome = run(nobody, f.args);
    EXPECT_EQ(outcome.exit_code, 1) << f.args[0];
    EXPECT_EQ(outcome.err, f.err) << f.args[0];
    EXPECT_EQ(outcome.out, "") << f.args[0];
  }
  // A refused setup must leave no config.json behind.
  EXPECT_FALSE(fs::exists(nobody.home / "config.json"));
}

TEST_F(Cli, LinkIsFoundFromSubfoldersAndOverridden) {
  const Person ada = person("ada");
  const std::string backend = project(ada, "backend");
  const std::string other = project(ada, "other");
  set(ada, backend, "WHERE", "backend");
  set(ada, other, "WHERE", "other");

  // With no link file, no LOCKWELL_PROJECT and no --project, get fails with one sentence naming
  // both ways out.
  const CliOutcome unlinked = run(ada, {"get", "WHERE"});
  EXPECT_EQ(unlinked.exit_code, 1);
  EXPECT_EQ(unlinked.err,
            "No project is linked to this folder; run `lockwell link PROJECT` here, or pass "
            "--project NAME.\n");

  const CliOutcome linked = run(ada, {"link", "backend"});
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  // The link file must hold exactly these three keys, since the whole JSON is compared.
  const json file = json::parse(read_file(work_ / ".lockwell.json"));
  EXPECT_EQ(file,
            (json{{"project_id", backend}, {"project_name", "backend"}, {"relay_url", url()}}));

  const fs::path deep = work_ / "src" / "deeper";
  fs::create_directories(deep);
  // Two folders below work_, get still finds work_/.lockwell.json.
  EXPECT_EQ(run(ada, {"get", "WHERE"}, "", deep).out, "backend");

  CliRun from_env = as(ada, {"get", "WHERE"}, "", deep);
  // LOCKWELL_PROJECT takes a project name and wins over the link file found above deep.
  from_env.env["LOCKWELL_PROJECT"] = "other";
  EXPECT_EQ(lockwell::test::run_lockwell(from_env).out, "other");
  from_env.args = {"get", "--project", backend, "WHERE"};
  EXPECT_EQ(lockwell::test::run_lockwell(from_env).out, "backend")
      << "--project beats the environment";

  // unlink from the subfolder removes the link file where it was found, in work_; a second unlink
  // then finds none.
  const CliOutcome unlinked_again = run(ada, {"unlink"}, "", deep);
  EXPECT_EQ(unlinked_again.exit_code, 0) << unlinked_again.err;
  EXPECT_FALSE(fs::exists(work_ / ".lockwell.json"));
  EXPECT_EQ(run(ada, {"unlink"}).err, "No project is linked to this folder.\n");
}

TEST_F(Cli, ProjectChoiceFailuresAreOneSentence) {
  const Person ada = person("ada");
  const std::string first = project(ada, "dup");
  // Two projects share the name dup. gone is linked from deleted and then deleted itself, so that
  // link file names a project that no longer exists.
  const std::string second = project(ada, "dup");
  const std::string gone = project(ada, "gone");
  const fs::path broken = work_ / "broken", elsewhere = work_ / "elsewhere",
                 deleted = work_ / "deleted";
  for (const auto& d : {broken, elsewhere, deleted}) fs::create_directories(d);
  // A numeric project_id makes the file unreadable as a link.
  std::ofstream(broken / ".lockwell.json") << "{\"project_id\": 42}";
  // A link naming another relay; the test expects the mismatch sentence for it.
  std::ofstream(elsewhere / ".lockwell.json")
      << json{{"project_id", first}, {"relay_url", "http://127.0.0.1:9"}}.dump();
  ASSERT_EQ(run(ada, {"link", gone}, "", deleted).exit_code, 0);
  ASSERT_EQ(run(ada, {"call", "delete_project", json{{"projectId", gone}}.dump()}).exit_code, 0);

  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string err;
  };
  // Your projects lists only dup, dup because gone was deleted before these runs.
  const Case cases[] = {
      {{"ls", "--project", "dup"},
       work_,
       "More than one of your projects is called dup: dup (" + first + "), dup (" + second +
           "). Use the id.\n"},
      {{"ls", "--project", "nope"},
       work_,
       "You have no project called nope. Your projects: dup, dup.\n"},
      {{"link", "nope"}, work_, "You have no project called nope. Your projects: dup, dup.\n"},
      {{"ls"},
       broken,
       (broken / ".lockwell.json").string() +
           " is not a valid project link; run `lockwell link PROJECT` in that folder again, or "
           "remove the file.\n"},
      {{"ls"},
       elsewhere,
       (elsewhere / ".lockwell.json").string() +
           " links this folder to a project on http://127.0.0.1:9, but this machine uses " + url() +
           "; run `lockwell link PROJECT` here again.\n"},
      {{"get", "X"},
       deleted,
       (deleted / ".lockwell.json").string() +
           " links this folder to gone, which is not one of your projects any more; run "
           "`lockwell link PROJECT` or `lockwell unlink` here.\n"},
  };
  // The two duplicates may be listed in either order, so the reversed order is also accepted.
  const std::string ambiguous_other_order = "More than one of your projects is called dup: dup (" +
                                            second + "), dup (" + first + "). Use the id.\n";
  for (const Case& c : cases) {
    const CliOutcome outcome = run(ada, c.args, "", c.cwd);
    EXPECT_EQ(outcome.exit_code, 1) << c.args[0] << " in " << c.cwd;
    // The equality check is skipped only for the reversed wording; any other text must equal
    // c.err.
    if (outcome.err != ambiguous_other_order) EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
  // By id, the duplicate name is no obstacle.
  EXPECT_EQ(run(ada, {"ls", "--project", second}).exit_code, 0);
}

TEST_F(Cli, ValuesFromStdinComeBackByteForByte) {
  const Person ada = person("ada");
  const std::string id = project(ada, "values");
  ASSERT_EQ(run(ada, {"link", id}).exit_code, 0);

  // The trailing line feed must survive, since off a terminal get prints the value as stored and
  // adds nothing.
  const std::string with_newline = "line one\nline two\n";
  const CliOutcome piped = run(ada, {"set", "CERT"}, with_newline);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, "Set CERT in values.\n");
  EXPECT_EQ(piped.err, "") << "stdin needs no warning";
  EXPECT_EQ(run(ada, {"get", "CERT"}).out, with_newline) << "no line feed added off a terminal";

  const CliOutcome in_argv = run(ada, {"set", "TOKEN", "visible"});
  EXPECT_EQ(in_argv.exit_code, 0);
  // A value given in argv is still stored, but with a warning on stderr.
  EXPECT_NE(in_argv.err.find("warning: a value on the command line can be read by other users"),
            std::string::npos)
      << in_argv.err;
  EXPECT_EQ(run(ada, {"get", "TOKEN"}).out, "visible");

  const CliOutcome projects = run(ada, {"projects"});
  EXPECT_TRUE(std::regex_search(projects.out, std::regex("NAME +ID +MEMBERS +VALUES\n")));
  // One member (ada) and two values (CERT and TOKEN).
  EXPECT_TRUE(std::regex_search(projects.out, std::regex("values +" + id + " +1 +2\n")))
      << projects.out;

  const CliOutcome listed = run(ada, {"ls"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("CERT"), std::string::npos);
  // ls must never print the value itself, here the string visible.
  EXPECT_EQ(listed.out.find("visible"), std::string::npos) << "ls never shows values";
  const json names = json::parse(run(ada, {"ls", "--json"}).out);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["name"], "CERT");
  EXPECT_TRUE(names[0]["updated_at"].is_string());

  const CliOutcome unknown = run(ada, {"get", "NOPE"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "values has no value called NOPE.\n");

  const CliOutcome unconfirmed = run(ada, {"rm", "TOKEN"});
  // Off a terminal and without --yes, rm exits with 2 and deletes nothing.
  EXPECT_EQ(unconfirmed.exit_code, 2);
  EXPECT_EQ(run(ada, {"get", "TOKEN"}).out, "visible") << "nothing deleted without --yes";
  EXPECT_EQ(run(ada, {"rm", "TOKEN", "--yes"}).exit_code, 0);
  EXPECT_EQ(run(ada, {"get", "TOKEN"}).exit_code, 1);
}

// Values are text: bytes that are not UTF-8, or a NUL, are refused in one sentence before
// anything is stored, never stored altered.
TEST_F(Cli, SetStoresTextExactlyAndRefusesBytesThatAreNot) {
  const Person ada = person("ada");
  const std::string id = project(ada, "bytes");
  ASSERT_EQ(run(ada, {"link", id}).exit_code, 0);
  // 32 bytes from getentropy. Forcing the first to 0xFF makes the input invalid UTF-8 whatever the
  // other 31 hold, since that byte never occurs in UTF-8.
  std::string random(32, '\0');
  ASSERT_EQ(::getentropy(random.data(), random.size()), 0);
  random[0] = '\xff';  // never UTF-8, whatever the rest holds
  const std::string refusal =
      "The value is not text (it holds a NUL byte or bytes that are not UTF-8), and Lockwell "
      "stores text only; encode binary data as text first, for example with base64.\n";
  // The three refused inputs are random bytes, a string with an embedded NUL (the length of 11
  // keeps the NUL and what follows it), and a lone 0xC3 lead byte with no continuation byte.
  for (const std::string& bytes : {random, std::string("nul\0inside", 11), std::string("\xc3")}) {
    const CliOutcome stored = run(ada, {"set", "BINKEY"}, bytes);
    EXPECT_EQ(stored.exit_code, 1);
    EXPECT_EQ(stored.err, refusal);
    EXPECT_EQ(stored.out, "");
    EXPECT_EQ(run(ada, {"get", "BINKEY"}).exit_code, 1) << "nothing was stored";
  }
  // The machine interface refuses a NUL with the same sentence.
  const CliOutcome by_call =
      run(ada, {"call", "set_key",
                json{{"projectId", id}, {"name", "K"}, {"value", std::string("a\0b", 3)}}.dump()});
  EXPECT_EQ(by_call.exit_code, 1);
  EXPECT_EQ(by_call.err, refusal);

  // Escape sequences, CR, tab, a no-break space and characters of two, three and four bytes are
  // all valid text, so they must come back unchanged.
  const std::string text = "\x1b[1mbold\x1b[0m\r\n\t\u00a0☃ \xf0\x9f\x8c\x8d\n";
  ASSERT_EQ(run(ada, {"set", "TEXT"}, text).exit_code, 0);
  EXPECT_EQ(run(ada, {"get", "TEXT"}).out, text);
}

// Names others chose are shown with visible escapes: a control or direction character never
// reaches the terminal raw. New names with them are refused before any request; older ones,
// stored before the relay refused them, stay listed.
TEST_F(Cli, NamesFromOthersAreEscapedWhereverTheyArePrinted) {
  const Person ada = person("ada");
  const std::string id = project(ada, "legacy");
  const std::string name_refusal =
      "A value's name must be one line of UTF-8 text without control characters or characters "
      "that change the direction of text.\n";
  // Each name holds one refused kind: an escape sequence ended by BEL, a line feed, the direction
  // override U+202E, and the C1 control U+009B.
  for (const std::string name : {"EVIL\x1b]0;x\x07", "A\nB",
                                 "\xe2\x80\xae"
                                 "ABC",
                                 "C1\xc2\x9b"}) {
    const CliOutcome refused = run(ada, {"set", "--project", id, name}, "v");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, name_refusal);
  }
  // Nothing reached the relay, so the project is still empty.
  EXPECT_EQ(run(ada, {"ls", "--project", id}).out, "legacy has no values yet.\n");

  const std::vector<std::pair<std::string, std::string>> legacy = {
      {"EVIL\x1b]0;pwned\x07\x1b[2J", "EVIL\\x1b]0;pwned\\x07\\x1b[2J"},
      {"LINE\nFAKE\r", "LINE\\nFAKE\\r"},
      {"\xe2\x80\xae"
       "txt.exe",
       "\\u202etxt.exe"},
      {"ISOLATE\xe2\x81\xa6x\xe2\x80\x8f", "ISOLATE\\u2066x\\u200f"},
      {"C1\xc2\x9b"
       "31m",
       "C1\\u009b31m"},
  };
  for (const auto& [name, shown] : legacy) {
    // Each name is put in through the relay's database URL rather than a request. The expected
    // messages below show that ada cannot decrypt these values.
    lockwell::relay_server::testing::store_value_unchecked(
        relay_->database_url(), id, name, lockwell::relay_server::testing::ciphertext_for(1));
  }
  // True when none of the raw sequences used in the names appear in the text.
  const auto raw_free = [](const std::string& text) {
    for (const char* raw : {"\x1b", "\x07", "\r", "\xe2\x80\xae", "\xe2\x81\xa6", "\xc2\x9b"}) {
      if (text.find(raw) != std::string::npos) return false;
    }
    return true;
  };
  const CliOutcome listed = run(ada, {"ls", "--project", id, "--no-cache"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(raw_free(listed.out)) << listed.out;
  // Expects one line before the names plus one row for each of the five names, so 6 line feeds. A
  // name printed with its raw line feed would make 7.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 6) << listed.out;
  const CliOutcome pulled = run(ada, {"pull", "--project", id, "--no-cache"});
  const CliOutcome ran = run(ada, {"run", "--project", id, "--no-cache", "--", "true"});
  EXPECT_TRUE(raw_free(pulled.err)) << pulled.err;
  EXPECT_TRUE(raw_free(ran.err)) << ran.err;
  for (const auto& [name, shown] : legacy) {
    EXPECT_NE(listed.out.find("\n" + shown + " "), std::string::npos) << shown;
    EXPECT_NE(pulled.err.find("warning: skipped " + shown + ": it was not encrypted to your key."),
              std::string::npos)
        << shown;
    EXPECT_NE(ran.err.find("Skipped \"" + shown + "\": it is not encrypted to your key."),
              std::string::npos)
        << shown;
    // get by the raw name fails because the value is not encrypted to ada, and the error shows the
    // name escaped.
    const CliOutcome got = run(ada, {"get", "--project", id, "--no-cache", name});
    EXPECT_EQ(got.err, shown +
                           " in legacy was not encrypted to your key; ask a project member to "
                           "share the project with you again.\n");
  }
  // Scripts get the names exactly.
  const json names = json::parse(run(ada, {"ls", "--project", id, "--json", "--no-cache"}).out);
  std::set<std::string> exact;
  for (const auto& item : names) exact.insert(item["name"].get<std::string>());
  // JSON output keeps the exact raw names, unescaped.
  for (const auto& [name, shown] : legacy) EXPECT_TRUE(exact.contains(name)) << shown;

  // Older values with such names can still be deleted, each as the one value it names.
  for (const auto& [name, shown] : legacy) {
    const CliOutcome removed = run(ada, {"rm", "--project", id, "--yes", name});
    EXPECT_EQ(removed.exit_code, 0) << shown << ": " << removed.err;
    EXPECT_EQ(removed.out, "Deleted " + shown + " from legacy.\n");
  }
  EXPECT_EQ(run(ada, {"ls", "--project", id, "--no-cache"}).out, "legacy has no values yet.\n");

  // A committed link file names its project as it likes; the name is shown escaped too.
  const fs::path folder = work_ / "linked";
  fs::create_directories(folder);
  const std::string empty = project(ada, "empty");
  // The link file's project_name differs from the project's real name, empty; ls shows the name
  // from the file, escaped.
  std::ofstream(folder / ".lockwell.json")
      << json{{"project_id", empty}, {"project_name", "\x1b[2Jx\nY"}, {"relay_url", url()}}.dump();
  EXPECT_EQ(run(ada, {"ls"}, "", folder).out, "\\x1b[2Jx\\nY has no values yet.\n");
}

TEST_F(Cli, TerminalHidesTheTypedValueAndAsksBeforeDeleting) {
  const Person ada = person("ada");
  const std::string id = project(ada, "tty");
  ASSERT_EQ(run(ada, {"link", id}).exit_code, 0);

  const CliOutcome typed = lockwell::test::run_lockwell_on_terminal(
      as(ada, {"set", "PASSWORD"}, "hunter2-secret\n"), "Value for PASSWORD (not shown): ");
  EXPECT_EQ(typed.exit_code, 0) << typed.out;
  EXPECT_EQ(typed.out.find("hunter2-secret"), std::string::npos)
      << "the value was echoed: " << typed.out;

  const CliOutcome shown =
      lockwell::test::run_lockwell_on_terminal(as(ada, {"get", "PASSWORD"}), "");
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out, "hunter2-secret\r\n") << "one line feed on a terminal";

  // Colour on a terminal only, and never with NO_COLOR.
  const CliOutcome coloured =
      lockwell::test::run_lockwell_on_terminal(as(ada, {"get", "NOPE"}), "");
  EXPECT_EQ(coloured.out, "\x1b[31mtty has no value called NOPE.\x1b[0m\r\n");
  CliRun plain = as(ada, {"get", "NOPE"});
  plain.env["NO_COLOR"] = "1";
  EXPECT_EQ(lockwell::test::run_lockwell_on_terminal(plain, "").out,
            "tty has no value called NOPE.\r\n");
  EXPECT_EQ(run(ada, {"get", "NOPE"}).err, "tty has no value called NOPE.\n");

  const CliOutcome declined = lockwell::test::run_lockwell_on_terminal(
      as(ada, {"rm", "PASSWORD"}, "n\n"), "Delete PASSWORD from tty? [y/N] ");
  EXPECT_EQ(declined.exit_code, 1);
  EXPECT_NE(declined.out.find("Nothing was deleted."), std::string::npos) << declined.out;
  EXPECT_EQ(run(ada, {"get", "PASSWORD"}).out, "hunter2-secret");

  const CliOutcome confirmed = lockwell::test::run_lockwell_on_terminal(
      as(ada, {"rm", "PASSWORD"}, "y\n"), "Delete PASSWORD from tty? [y/N] ");
  EXPECT_EQ(confirmed.exit_code, 0) << confirmed.out;
  EXPECT_EQ(run(ada, {"get", "PASSWORD"}).exit_code, 1);
}

// name -> value of a NUL-separated `env -0` listing.
std::map<std::string, std::string> parse_env0(const std::string& text) {
  std::map<std::string, std::string> out;
  // Each NUL ends an entry, and a final entry with no closing NUL is still read, because find
  // returns npos and substr then takes the rest.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    const std::string entry = text.substr(at, end - at);
    // Entries without '=' are dropped, and only the first '=' splits. For example, "A=1\0B=x=y\0"
    // gives A -> 1 and B -> x=y.
    if (const std::size_t eq = entry.find('='); eq != std::string::npos) {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Every path that writes a project's values as a .env file (pull, export, export_env, run
// --mount) writes what import reads back byte for byte, and what bash and dash source as the
// same bytes without running anything.
TEST_F(Cli, EveryEnvWriterRoundTripsEveryAwkwardValueThroughImport) {
  const auto& values = lockwell::test::awkward_values();
  const Person ada = person("ada");
  const std::string source = project(ada, "source");
  // Each awkward value is stored through set, so it passes the same text checks as typed input.
  for (const auto& [name, value] : values) set(ada, source, name, value);

  const CliOutcome pulled = run(ada, {"pull", "--project", source, "-o", "pulled.env"});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  struct stat info {};
  // pull -o must create the file with mode 0600.
  ASSERT_EQ(::stat((work_ / "pulled.env").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The same pull without -o must print to stdout exactly what -o wrote.
  EXPECT_EQ(run(ada, {"pull", "--project", source}).out, read_file(work_ / "pulled.env"))
      << "stdout and -o carry the same text";
  ASSERT_EQ(run(ada, {"export", "--project", source, "exported.env"}).exit_code, 0);
  ASSERT_EQ(
      run(ada, {"call", "export_env",
                json{{"projectId", source}, {"path", (work_ / "export_env.env").string()}}.dump()})
          .exit_code,
      0);
  // The child prints the mounted file with cat, and that output is saved as mounted.env.copy for
  // importing.
  const CliOutcome mounted =
      run(ada, {"run", "--project", source, "--mount", "mounted.env", "--", "cat", "mounted.env"});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  std::ofstream(work_ / "mounted.env.copy", std::ios::binary) << mounted.out;

  // Each written file is imported into a fresh project and read back as JSON. The resulting map
  // must equal awkward_values exactly, so any lost or altered byte fails.
  for (const char* written : {"pulled.env", "exported.env", "export_env.env", "mounted.env.copy"}) {
    const std::string copy = project(ada, std::string("copy of ") + written);
    const CliOutcome imported = run(ada, {"import", "--project", copy, written});
    ASSERT_EQ(imported.exit_code, 0) << written << ": " << imported.err;
    EXPECT_EQ(imported.err, "") << written << ": every line imports";
    // The count also shows that import skipped no line.
    EXPECT_EQ(imported.out, "Imported " + std::to_string(values.size()) + " values into copy of " +
                                written + ".\n");
    const CliOutcome as_json = run(ada, {"pull", "--project", copy, "--format", "json"});
    ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
    std::map<std::string, std::string> got;
    const json parsed = json::parse(as_json.out);
    for (const auto& [name, value] : parsed.items()) got[name] = value;
    EXPECT_EQ(got, values) << written;
  }

  // Sourced by real shells: every value arrives as it is and nothing runs.
  for (const char* shell : {"bash", "dash"}) {
    const fs::path out = root_ / "sourced";
    // set -a exports every variable assigned while sourcing, so env -0 lists them. NUL separation
    // keeps values containing line feeds intact.
    const std::string command = "cd '" + work_.string() + "' && " + shell +
                                " -c 'set -a; . ./pulled.env; exec env -0' > '" + out.string() +
                                "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << shell;
    const auto sourced = parse_env0(read_file(out));
    for (const auto& [name, value] : values) {
      ASSERT_TRUE(sourced.contains(name)) << shell << " " << name;
      EXPECT_EQ(sourced.at(name), value) << shell << " " << name;
    }
    // A file named owned in work_ would mean that sourcing ran part of a value.
    EXPECT_FALSE(fs::exists(work_ / "owned")) << shell << " ran a value";
  }

  // The shell form, sourced by a real POSIX shell, gives every value back too.
  ASSERT_EQ(run(ada, {"pull", "--project", source, "--format", "shell", "-o", "vars.sh"}).exit_code,
            0);
  const fs::path out = root_ / "shell-out";
  // Sourced without set -a, so the shell format must export its variables itself for env -0 to see
  // them.
  ASSERT_EQ(std::system(("cd '" + work_.string() + "' && sh -c '. ./vars.sh; exec env -0' > '" +
                         out.string() + "'")
                            .c_str()),
            0);
  const auto exported = parse_env0(read_file(out));
  for (const auto& [name, value] : values) {
    ASSERT_TRUE(exported.contains(name)) << name;
    EXPECT_EQ(exported.at(name), value) << name;
  }
  EXPECT_FALSE(fs::exists(work_ / "owned"));
}

// A .env file as people write it for other tools: every line import passes over is named with
// its number, and a name given twice is stored once, with its last value.
TEST_F(Cli, ImportReadsDotenvFilesAndNamesEveryLineItPassesOver) {
  const Person ada = person("ada");
  const std::string id = project(ada, "dotenv");
  // Line numbers used in the warnings: 1 is the comment, 2 DATABASE_URL, 3 to 5 one quoted CERT, 6
  // LITERAL, 7 has no '=', 8 has a '-' in the name, and 9 and 10 are both TOKEN.
  std::ofstream(work_ / "people.env") << "# written by hand\n"
                                         "export DATABASE_URL=postgres://h/db # the main one\n"
                                         "CERT=\"-----BEGIN-----\n"
                                         "abc\\n\\\"q\\\"\n"
                                         "-----END-----\"\n"
                                         "LITERAL='$HOME \\n'\n"
                                         "not a line\n"
                                         "MY-KEY=1\n"
                                         "TOKEN=first\n"
                                         "TOKEN=second\n";
  const CliOutcome imported = run(ada, {"import", "--project", id, "people.env"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  // The count of 4 is DATABASE_URL, CERT, LITERAL and TOKEN.
  EXPECT_EQ(imported.out, "Imported 4 values into dotenv.\n");
  EXPECT_EQ(imported.err,
            "warning: line 7 of people.env was not imported: it has no \"=\".\n"
            "warning: line 8 of people.env was not imported: the name holds characters other "
            "than letters, digits and _.\n"
            "warning: TOKEN is given on lines 9 and 10; the last value was stored.\n");
  const json values = json::parse(run(ada, {"pull", "--project", id, "--format", "json"}).out);
  // The export prefix and the trailing # comment are dropped. Inside double quotes, \n and \"
  // become a line feed and a quote; single quotes keep $HOME and \n literally.
  EXPECT_EQ(values, (json{{"DATABASE_URL", "postgres://h/db"},
                          {"CERT", "-----BEGIN-----\nabc\n\"q\"\n-----END-----"},
                          {"LITERAL", "$HOME \\n"},
                          {"TOKEN", "second"}}));
}

TEST_F(Cli, PullOutputIsPrivateWholeAndNeverThroughALink) {
  const Person ada = person("ada");
  const std::string id = project(ada, "files");
  set(ada, id, "SECRET", "s3cret");
  ASSERT_EQ(run(ada, {"link", id}).exit_code, 0);

  // An existing readable file is replaced by a private one.
  std::ofstream(work_ / "old.env") << "OLD=1\n";
  // The file is made world-readable first, to show that pull replaces its mode with 0600 rather
  // than keeping it.
  fs::permissions(work_ / "old.env", fs::perms(0644));
  ASSERT_EQ(run(ada, {"pull", "-o", "old.env"}).exit_code, 0);
  EXPECT_EQ(read_file(work_ / "old.env"), "SECRET=s3cret\n");
  EXPECT_EQ(fs::status(work_ / "old.env").permissions() & fs::perms::all, fs::perms(0600));

  std::ofstream(work_ / "target") << "untouched";
  // A symlink to target, which pull must refuse, leaving both the link and target as they were.
  fs::create_symlink(work_ / "target", work_ / "link.env");
  const CliOutcome through_link = run(ada, {"pull", "-o", "link.env"});
  EXPECT_EQ(through_link.exit_code, 1);
  EXPECT_EQ(through_link.err, "Refusing to write link.env: it is a symbolic link.\n");
  EXPECT_EQ(read_file(work_ / "target"), "untouched");
  EXPECT_TRUE(fs::is_symlink(work_ / "link.env"));

  // A missing parent folder is an error; pull does not create it.
  const CliOutcome no_folder = run(ada, {"pull", "-o", "missing/out.env"});
  EXPECT_EQ(no_folder.exit_code, 1);
  EXPECT_EQ(no_folder.err.rfind("Could not write missing/out.env: No such file or directory", 0),
            0u)
      << no_folder.err;
  EXPECT_FALSE(fs::exists(work_ / "missing"));
  // Any entry beyond these four would be something left behind by the refused or failed writes.
  const auto leftovers = std::distance(fs::directory_iterator(work_), fs::directory_iterator());
  EXPECT_EQ(leftovers, 4) << "only .lockwell.json, old.env, target and link.env";
}

TEST_F(Cli, SharingReencryptsForTheNewMemberList) {
  const Person ada = person("ada");
  const Person grace = person("grace");
  const std::string id = project(ada, "shared");
  set(ada, id, "API_KEY", "k-123");
  // People find each other only inside a team; join Grace to Ada's.
  const json teams = json::parse(run(ada, {"call", "list_teams"}).out);
  // Grace's person_id comes from her status --json, and the team is the first one ada lists.
  const json grace_status = json::parse(run(grace, {"status", "--json"}).out);
  lockwell::relay_server::testing::join_team(relay_->database_url(),
                                             teams["teams"][0]["id"].get<std::string>(),
                                             grace_status["person_id"].get<std::string>());

  const CliOutcome shared = run(ada, {"share", "--project", id, grace.email});
  ASSERT_EQ(shared.exit_code, 0) << shared.err;
  // After share, grace can decrypt the value ada stored before she joined.
  EXPECT_EQ(run(grace, {"get", "--project", id, "API_KEY"}).out, "k-123");

  const json members = json::parse(run(ada, {"members", "--project", id, "--json"}).out);
  ASSERT_EQ(members.size(), 2u);
  std::vector<std::string> emails = {members[0]["email"], members[1]["email"]};
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (std::vector<std::string>{ada.email, grace.email}));
  const CliOutcome table = run(ada, {"members", "--project", id});
  // ada, who created the project, is listed as owner.
  EXPECT_TRUE(std::regex_search(table.out, std::regex(ada.email + ".* owner\n"))) << table.out;

  // Unsharing an address that is not a member fails with one sentence naming it and the project.
  const CliOutcome stranger = run(ada, {"unshare", "--project", id, "nobody@example.com"});
  EXPECT_EQ(stranger.exit_code, 1);
  EXPECT_EQ(stranger.err, "nobody@example.com is not a member of shared.\n");

  ASSERT_EQ(run(ada, {"unshare", "--project", id, grace.email}).exit_code, 0);
  // After unshare, grace gets no value and exactly one line of error.
  const CliOutcome removed = run(grace, {"get", "--project", id, "API_KEY"});
  EXPECT_EQ(removed.exit_code, 1);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(std::count(removed.err.begin(), removed.err.end(), '\n'), 1) << removed.err;
}

// What bash offers for words (the last one being completed), from the script lockwell prints.
std::vector<std::string> bash_offers(const fs::path& root, const Person& p, const fs::path& cwd,
                                     const std::vector<std::string>& words) {
  // Each word goes into the bash array in single quotes. COMP_CWORD points at the last word, the
  // one being completed.
  std::string array;
  for (const auto& w : words) array += " '" + w + "'";
  const fs::path script = root / "complete.sh", out = root / "offers";
  std::ofstream(script) << "eval \"$(lockwell completion bash)\"\n"
                        << "COMP_WORDS=(" << array << ")\nCOMP_CWORD=" << words.size() - 1 << "\n"
                        << "_lockwell\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // PATH starts with the built binary's folder, so lockwell in the script resolves to that binary.
  const std::string bin = fs::path(lockwell::test::lockwell_binary()).parent_path().string();
  const std::string command = "cd '" + cwd.string() + "' && env PATH='" + bin +
                              ":/usr/bin:/bin' LOCKWELL_HOME='" + p.home.string() +
                              "' XDG_CACHE_HOME='" + (root / "cache").string() + "' bash '" +
                              script.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> offers;
  std::istringstream lines(read_file(out));
  // Empty lines are dropped, so a completion with no offers gives an empty vector.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) offers.push_back(line);
  }
  return offers;
}

TEST_F(Cli, CompletionOffersCachedNamesWithoutTheRelay) {
  const Person ada = person("ada");
  const std::string alpha = project(ada, "alpha");
  project(ada, "beta two");
  set(ada, alpha, "API_KEY", "secret-value-1");
  set(ada, alpha, "DB_URL", "secret-value-2");
  // ls runs in the linked folder while the relay is still up, before the relay is stopped.
  ASSERT_EQ(run(ada, {"link", "alpha"}).exit_code, 0);
  ASSERT_EQ(run(ada, {"ls"}).exit_code, 0);

  relay_->stop();  // a tab press must never need the relay
  using Words = std::vector<std::string>;
  EXPECT_EQ(bash_offers(root_, ada, work_, {"lockwell", "get", ""}), (Words{"API_KEY", "DB_URL"}));
  EXPECT_EQ(bash_offers(root_, ada, work_, {"lockwell", "rm", "D"}), (Words{"DB_URL"}));
  EXPECT_EQ(bash_offers(root_, ada, work_, {"lockwell", "ls", "--project", ""}),
            (Words{"alpha", "beta two"}));
  // No command ever fetched beta two's value names, so nothing is offered. The space in its name
  // still comes through as a single offer above.
  EXPECT_EQ(bash_offers(root_, ada, work_, {"lockwell", "get", "--project", "beta two", ""}),
            Words{})
      << "beta's names were never fetched";
  EXPECT_EQ(bash_offers(root_, ada, work_, {"lockwell", "pu"}), (Words{"pull"}));
  EXPECT_EQ(bash_offers(root_, ada, work_, {"lockwell", "pull", "--f"}), (Words{"--format"}));
  EXPECT_EQ(bash_offers(root_, ada, work_, {"lockwell", "pull", "--format", ""}),
            (Words{"env", "json", "shell"}));
  // The relay is shared by the suite, so it is brought back before later tests run.
  relay_->restart();

  // The cache file must be private (0600) and must not contain any stored value.
  const fs::path names = root_ / "cache" / "lockwell" / "names.json";
  EXPECT_EQ(fs::status(names).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(read_file(names).find("secret-value"), std::string::npos) << "names only, never values";

  // The zsh and fish scripts are only checked to mention a few commands; they are not run.
  for (const char* shell : {"zsh", "fish"}) {
    const CliOutcome script = run(ada, {"completion", shell});
    EXPECT_EQ(script.exit_code, 0);
    for (const char* command : {"pull", "share", "link"}) {
      EXPECT_NE(script.out.find(command), std::string::npos) << shell << " lacks " << command;
    }
  }
}

// Past a few hundred values a membership change shows how far it has come, on a terminal only.
TEST_F(Cli, BigReencryptionsShowProgressOnATerminal) {
  const Person ada = person("ada");
  const Person grace = person("grace");
  // Grace joins ada's first team directly in the database, so that ada can share with her.
  const json teams = json::parse(run(ada, {"call", "list_teams"}).out);
  lockwell::relay_server::testing::join_team(
      relay_->database_path().string(), teams["teams"][0]["id"].get<std::string>(),
      json::parse(run(grace, {"status", "--json"}).out)["person_id"].get<std::string>());
  const std::string id = project(ada, "big");
  std::ofstream env(work_ / "big.env");
  // 301 values; the final progress line must read 301 of 301.
  for (int i = 0; i < 301; ++i) env << "VALUE_" << i << "=v" << i << "\n";
  env.close();
  ASSERT_EQ(run(ada, {"import", "--project", id, "big.env"}).exit_code, 0);

  const CliOutcome on_terminal = lockwell::test::run_lockwell_on_terminal(
      as(ada, {"share", "--project", id, grace.email}), "");
  EXPECT_EQ(on_terminal.exit_code, 0) << on_terminal.out;
  EXPECT_NE(on_terminal.out.find("Re-encrypting values for the new member list: 301 of 301"),
            std::string::npos)
      << on_terminal.out;

  // unshare off a terminal re-encrypts the same values but must print nothing to stderr.
  const CliOutcome piped = run(ada, {"unshare", "--project", id, grace.email});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "") << "no progress off a terminal";
}

}  // namespace
