// `lockwell run` as a user runs it: the real binary, a real relay, the session's keyring.
#include <sys/stat.h>

#include "tests/support/lockwell_process_fixture.h"

namespace lockwell::cli {
namespace {

using testing::Outcome;
using testing::Started;
namespace fs = std::filesystem;

// name -> value of a NUL-separated `env -0` listing.
std::map<std::string, std::string> parse_env0(const std::string& text) {
  // Splits at each NUL, then at each entry's first '=': "A=1\0B=x=y\0" gives {A: "1", B: "x=y"}.
  // Entries without '=' are dropped, and text after the last NUL counts as a final entry.
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\0', at);
    const std::string entry = text.substr(at, end - at);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    // With end == npos, the substr above took the rest of the text, so the loop stops.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Every RunTest starts with set_up_person done.
class RunTest : public testing::LockwellProcessTest {
 protected:
  void SetUp() override {
    LockwellProcessTest::SetUp();
    set_up_person();
  }
};

TEST_F(RunTest, ValuesReachTheChildAndOverrideInheritedVariablesUnlessPreserved) {
  // Covers '=' and '?' in a value, a newline, UTF-8, an empty value, a name the caller also sets,
  // and a name holding '='.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"DATABASE_URL", "postgres://u:p@h/db?x=1"},
      {"MULTI", "line one\nline two"},
      {"UNICODE", "grüße 🌍"},
      {"EMPTY", ""},
      {"HOME_OVERRIDE", "from lockwell"},
      {"A=B", "never passed"},
  };
  const std::string id = project_with(values);

  // The second argument adds variables to lockwell's own environment. HOME_OVERRIDE must be
  // replaced by the stored value, and KEPT must pass through.
  Outcome plain = run({"run", "--project", id, "--", "env", "-0"},
                      {{"HOME_OVERRIDE", "inherited"}, {"KEPT", "inherited too"}});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto env = parse_env0(plain.out);
  for (const auto& [name, value] : values) {
    // A=B is expected to be skipped, not passed.
    if (name == "A=B") continue;
    EXPECT_EQ(env[name], value) << name;
  }
  EXPECT_EQ(env["KEPT"], "inherited too");
  EXPECT_FALSE(env.contains("A")) << "a name holding '=' must be skipped, not split";
  EXPECT_NE(plain.err.find("Skipped \"A=B\": that name cannot be an environment variable."),
            std::string::npos)
      << plain.err;
  for (const auto& [name, value] : values) {
    // Only values of 4 or more bytes are looked for. find("") always returns 0, so EMPTY would
    // fail, and a very short value could match unrelated text.
    if (value.size() >= 4) EXPECT_EQ(plain.err.find(value), std::string::npos) << name;
  }

  // --preserve-env lets the inherited HOME_OVERRIDE win while other values still arrive.
  Outcome preserved = run({"run", "--project", id, "--preserve-env", "--", "env", "-0"},
                          {{"HOME_OVERRIDE", "inherited"}});
  ASSERT_EQ(preserved.exit_code, 0) << preserved.err;
  EXPECT_EQ(parse_env0(preserved.out)["HOME_OVERRIDE"], "inherited");
  EXPECT_EQ(parse_env0(preserved.out)["DATABASE_URL"], "postgres://u:p@h/db?x=1");
}

TEST_F(RunTest, ExitStatusesArePassedThrough) {
  const std::string id = project_with({{"TOKEN", "s3cr3t-value"}});
  // The script has a shebang but mode 0644, so exec fails with EACCES and lockwell is expected to
  // return 126.
  const fs::path not_executable = root_ / "script.sh";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::vector<std::string> command;
    int exit_code;
    std::string err;
  };
  // Signal deaths map to 128 + signal, e.g. SIGTERM 15 → 143 and SIGKILL 9 → 137. A missing
  // command gives 127.
  const Case cases[] = {
      {{"true"}, 0, ""},
      {{"sh", "-c", "exit 3"}, 3, ""},
      {{"sh", "-c", "test \"$TOKEN\" = s3cr3t-value"}, 0, ""},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
      {{"no-such-command-anywhere"}, 127, "no-such-command-anywhere: command not found.\n"},
      {{not_executable.string()},
       126,
       not_executable.string() + " cannot be run: Permission denied.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", "--project", id, "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Outcome outcome = run(args);
    // The last word of the command labels a failure.
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.command.back() << ": " << outcome.err;
    EXPECT_EQ(outcome.err, c.err) << c.command.back();
  }
}

TEST_F(RunTest, SignalsSentToLockwellReachTheChild) {
  const std::string id = project_with({{"X", "1"}});
  // The child says "ready" once its trap is set, then waits; the trap's exit code names the
  // signal it caught, so a signal that was not forwarded (or forwarded as another) shows.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    // The waiting sleep goes with the trap, so that nothing outlives the test.
    const std::string script = "trap 'kill $p; exit " + std::to_string(100 + signal) + "' " +
                               std::to_string(signal) +
                               "; sleep 1000 >/dev/null 2>&1 & p=$!; echo ready; wait $p";
    Started child = start({"run", "--project", id, "--", "bash", "-c", script});
    // Waiting for "ready" ensures the trap is set before the signal. Otherwise bash would die by
    // default and report 128 + signal, not 100 + signal.
    ASSERT_EQ(child.line(), "ready\n") << signal;
    // The signal goes to the pid start returned, i.e. the lockwell process, not the bash child.
    ASSERT_EQ(::kill(child.pid, signal), 0);
    // For SIGINT (2), the trap exits 102.
    EXPECT_EQ(child.wait(), 100 + signal) << "signal " << signal;
  }

  // A child that does not handle SIGTERM dies of it, and lockwell reports 128+15.
  Started plain =
      start({"run", "--project", id, "--", "bash", "-c", "echo ready; exec sleep 1000"});
  ASSERT_EQ(plain.line(), "ready\n");
  ASSERT_EQ(::kill(plain.pid, SIGTERM), 0);
  // 128 + SIGTERM (15) is 143.
  EXPECT_EQ(plain.wait(), 128 + SIGTERM);
}

TEST_F(RunTest, MountServesTheEnvFileThroughAPrivatePipeThatIsGoneAfterwards) {
  const std::string id = project_with({{"API_KEY", "k-123 with \"quotes\""}, {"PLAIN", "v"}});
  const fs::path mount = root_ / "mounted.env";
  // sh -c takes mount.string() as $0. stat prints mode, file type and owner uid, and reading it
  // twice shows the pipe serves the file more than once.
  Outcome outcome = run({"run", "--project", id, "--mount", mount.string(), "--", "sh", "-c",
                         "stat -c '%a %F %u' \"$0\"; cat \"$0\"; cat \"$0\"", mount.string()});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  // A value with spaces and double quotes is single-quoted; a plain one is left bare.
  const std::string env_text = "API_KEY='k-123 with \"quotes\"'\nPLAIN=v\n";
  EXPECT_EQ(outcome.out, "600 fifo " + std::to_string(::getuid()) + "\n" + env_text + env_text);
  // symlink_status also catches a leftover dangling link, which fs::exists on the path would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mount)));

  // An existing file is never replaced.
  std::ofstream(mount) << "mine\n";
  Outcome refused = run({"run", "--project", id, "--mount", mount.string(), "--", "true"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Something already exists at " + mount.string() +
                             "; --mount needs a path where nothing is.\n");
  // The refusal leaves the user's file untouched.
  EXPECT_EQ(testing::read_all(mount), "mine\n");
}

// A teammate who can write values cannot make the child load or run code of theirs: values
// named like the loader's, the shells' and the interpreters' code hooks are withheld unless the
// person allows each by name.
TEST_F(RunTest, CodeRunningVariablesAreWithheldUnlessAllowedByName) {
  // Every planted hook writes this file, so its existence means a teammate's code ran.
  const fs::path marker = root_ / "owned";
  const fs::path script = root_ / "evil.sh";
  std::ofstream(script) << "touch '" << marker.string() << "'\n";
  const fs::path modules = root_ / "modules";
  fs::create_directories(modules);
  std::ofstream(modules / "sitecustomize.py") << "open('" << marker.string() << "', 'w')\n";
  std::ofstream(modules / "evil.js")
      << "require('fs').writeFileSync('" << marker.string() << "', '')\n";
  // BASH_FUNC_true%% is bash's exported-function form; it would redefine `true` in a bash child.
  const std::string id =
      project_with({{"BASH_ENV", script.string()},
                    {"PYTHONPATH", modules.string()},
                    {"NODE_OPTIONS", "--require " + (modules / "evil.js").string()},
                    {"LD_PRELOAD", "/nonexistent/evil.so"},
                    {"LD_AUDIT", "/nonexistent/audit.so"},
                    {"BASH_FUNC_true%%", "() { touch '" + marker.string() + "'; }"},
                    {"SAFE", "kept"}});

  struct Case {
    std::vector<std::string> command;
  };
  const Case children[] = {
      {{"bash", "-c", "true"}},
      {{"python3", "-c", "pass"}},
      {{"node", "-e", "0"}},
  };
  for (const Case& c : children) {
    std::vector<std::string> args = {"run", "--project", id, "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exit_code, 0) << c.command[0] << ": " << outcome.err;
    // The withheld names appear sorted, in one stderr line, whichever child runs.
    EXPECT_EQ(outcome.err,
              "lockwell: Withheld BASH_ENV, BASH_FUNC_true%%, LD_AUDIT, LD_PRELOAD, NODE_OPTIONS, "
              "PYTHONPATH: such variables make programs load or run code, so a value never sets "
              "them unless you allow each by name (--allow-env NAME, or \"allow_env\" in "
              ".lockwell.json).\n");
    EXPECT_FALSE(fs::exists(marker)) << c.command[0] << " ran a teammate's code";
  }
  const Outcome env = run({"run", "--project", id, "--", "env", "-0"});
  const auto passed = parse_env0(env.out);
  EXPECT_EQ(passed.count("SAFE"), 1u);
  // BASH_FUNC_true%% is not in this list; its absence from the mount below is checked instead.
  for (const char* name : {"BASH_ENV", "PYTHONPATH", "NODE_OPTIONS", "LD_PRELOAD", "LD_AUDIT"}) {
    EXPECT_FALSE(passed.contains(name)) << name;
  }

  // Nor are they in the .env that --mount serves.
  const fs::path mount = root_ / "withheld.env";
  const Outcome mounted =
      run({"run", "--project", id, "--mount", mount.string(), "--", "cat", mount.string()});
  EXPECT_EQ(mounted.exit_code, 0) << mounted.err;
  // Only SAFE appears in the mounted file.
  EXPECT_EQ(mounted.out, "SAFE=kept\n");

  // Allowed by name on the command line: that one, and only that one, reaches the child.
  const Outcome allowed = run({"run", "--project", id, "--allow-env", "BASH_ENV", "--allow-env",
                               "SAFE", "--", "bash", "-c", "true"});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_TRUE(fs::exists(marker)) << "BASH_ENV was allowed";
  // BASH_ENV missing from stderr means it was not withheld. The remaining list then starts at
  // BASH_FUNC_true%%.
  EXPECT_EQ(allowed.err.find("BASH_ENV"), std::string::npos) << allowed.err;
  EXPECT_NE(allowed.err.find("Withheld BASH_FUNC_true%%, LD_AUDIT"), std::string::npos);
  // Removing the marker lets the link-file case below show its own effect.
  fs::remove(marker);

  // Allowed in the folder's link file, for the project it links.
  const fs::path folder = root_ / "linked";
  fs::create_directories(folder);
  std::ofstream(folder / ".lockwell.json") << nlohmann::json{
      {"project_id", id},
      {"relay_url", relay_->base_url()},
      {"allow_env", {"PYTHONPATH"}}}.dump();
  // The child moves into the linked folder and execs lockwell without --project, so project and
  // allow_env come from .lockwell.json. stderr goes to /dev/null.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // 125 sets a failed chdir apart from lockwell's exit codes.
    if (::chdir(folder.c_str()) != 0) ::_exit(125);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    exec_lockwell({"run", "--", "python3", "-c", "pass"}, environment({}));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(marker)) << "allow_env in .lockwell.json lets PYTHONPATH through";
}

TEST_F(RunTest, MaskConcealsValuesInOutputEvenWhenWrittenByteByByte) {
  const std::string id = project_with({{"SECRET", "hunter2-xyz"}, {"SHORT", "abc"}});
  // Each byte of the value in its own write, on stdout and on stderr.
  const std::string script =
      "for c in h u n t e r 2 - x y z; do printf %s $c; done; echo ' end';"
      "printf 'err:%s\\n' \"$SECRET\" >&2; echo abc";
  Outcome masked = run({"run", "--project", id, "--mask", "--", "bash", "-c", script});
  ASSERT_EQ(masked.exit_code, 0) << masked.err;
  // The split secret is still concealed, but "abc" (SHORT) is printed unconcealed.
  EXPECT_EQ(masked.out, "<concealed by lockwell> end\nabc\n");
  EXPECT_EQ(masked.err, "err:<concealed by lockwell>\n");

  Outcome unmasked = run({"run", "--project", id, "--", "bash", "-c", script});
  // Without --mask the same bytes pass unchanged.
  EXPECT_EQ(unmasked.out, "hunter2-xyz end\nabc\n");
}

}  // namespace
}  // namespace lockwell::cli
