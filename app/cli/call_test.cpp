// Runs the real lockwell binary: `lockwell call ...` in a temporary LOCKWELL_HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// exit_code stays -1 when the child did not exit normally, for example when a signal ended it.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh temporary folder: root_ holds the files that the child's standard streams
// are redirected to, and home_ below it is LOCKWELL_HOME, which exists only once write_config
// makes it.
class CallTest : public ::testing::Test {
 protected:
  // Runs lockwell with args; env maps a variable to its value, or to nullopt to unset it.
  // LOCKWELL_HOME is home_ unless env says otherwise. Standard input is a file holding input.
  Outcome run(std::vector<std::string> args,
              std::map<std::string, std::optional<std::string>> env = {},
              std::string_view input = {}) {
    const fs::path in = root_ / "stdin";
    // A regular file as standard input is open and is not a terminal, so call without an arguments
    // operand reads it; an empty input reads as no arguments.
    std::ofstream(in, std::ios::binary) << input;
    return run_with_stdin(std::move(args), std::move(env), ::open(in.c_str(), O_RDONLY));
  }

  // The same with a terminal as standard input, on which the user typed typed.
  Outcome run_on_terminal(std::vector<std::string> args, std::string_view typed) {
    // A pseudo-terminal pair: the child gets the terminal side, so isatty holds for its standard
    // input, and bytes written to the master arrive there as typed input.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal, 0);
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    Outcome outcome = run_with_stdin(std::move(args), {}, terminal);
    ::close(master);
    // The master was held open until the child finished, so the terminal side stayed connected for
    // as long as the child could read it.
    return outcome;
  }

  // Runs lockwell with stdin_fd as its standard input (kClosed: none at all); closes stdin_fd.
  static constexpr int kClosed = -2;
  Outcome run_with_stdin(std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env, int stdin_fd) {
    // try_emplace keeps any value the caller gave; otherwise LOCKWELL_RELAY is unset, so a relay
    // set in the test's own environment cannot reach the child.
    env.try_emplace("LOCKWELL_HOME", home_.string());
    env.try_emplace("LOCKWELL_RELAY", std::nullopt);
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
      // These environment changes happen after fork, in the child only, and leave the test process
      // as it was.
      for (const auto& [name, value] : env) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
      // kClosed closes descriptor 0 outright, so the child's fcntl(F_GETFD) on it fails and call
      // treats standard input as closed; any other negative descriptor, or a failed dup2, exits
      // 127.
      if (stdin_fd == kClosed) {
        ::close(STDIN_FILENO);
      } else if (stdin_fd < 0 || ::dup2(stdin_fd, STDIN_FILENO) < 0) {
        ::_exit(127);
      }
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
        ::_exit(127);
      }
      std::vector<char*> argv;
      // LOCKWELL_BINARY_DIR is a macro given at build time; the binary is run from that fixed
      // path, not looked up in PATH.
      std::string binary = LOCKWELL_BINARY_DIR "/app/lockwell";
      argv.push_back(binary.data());
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    // The parent's copy is closed so that only the child holds the file or terminal it was given.
    if (stdin_fd >= 0) ::close(stdin_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
  }

  void write_config(std::string_view text) {
    fs::create_directories(home_);
    std::ofstream(home_ / "config.json", std::ios::binary) << text;
  }

  lockwell::test::TempFolder folder_{"call"};
  // root_ and home_ are initialized in declaration order, after folder_, so folder_.path() is
  // ready when root_ reads it.
  const fs::path root_ = folder_.path();
  const fs::path home_ = root_ / "home";
};

TEST_F(CallTest, StatusWithoutConfiguration) {
  Outcome relay = run({"call", "status"}, {{"LOCKWELL_RELAY", "http://127.0.0.1:1"}});
  EXPECT_EQ(relay.exit_code, 0) << relay.err;
  EXPECT_EQ(relay.out,
            "{\"ready\":false,\"email\":null,\"person_id\":null,\"public_key\":null,"
            "\"relay_url\":\"http://127.0.0.1:1\"}\n");
  EXPECT_EQ(relay.err, "");

  ::unsetenv("LOCKWELL_RELAY");
  // The test process now has no LOCKWELL_RELAY and run unsets it in the child by default, so the
  // expected relay is config::default_relay(); "{}" as arguments gives the same answer as none.
  Outcome hosted = run({"call", "status", "{}"});
  EXPECT_EQ(hosted.exit_code, 0) << hosted.err;
  EXPECT_EQ(hosted.out,
            "{\"ready\":false,\"email\":null,\"person_id\":null,\"public_key\":null,"
            "\"relay_url\":\"" +
                lockwell::config::default_relay() + "\"}\n");
  EXPECT_FALSE(fs::exists(home_)) << "status must not create anything";
}

TEST_F(CallTest, StatusReadsTheConfigurationAfreshEachTime) {
  write_config(R"({"person_id":"p-1","email":"a@example.com","relay_url":"http://r:8",
                   "public_key":"age1xyz","token":null,"update_manifest":null,"extra":1})");
  // Whether LOCKWELL_RELAY is unset or set, relay_url comes from the configuration, and keys the
  // status does not use, such as "extra", are ignored.
  for (auto relay : {std::optional<std::string>(), std::optional<std::string>("http://other")}) {
    Outcome good = run({"call", "status"}, {{"LOCKWELL_RELAY", relay}});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(good.out,
              "{\"ready\":true,\"email\":\"a@example.com\",\"person_id\":\"p-1\","
              "\"public_key\":\"age1xyz\",\"relay_url\":\"http://r:8\"}\n");
  }

  // Without a public key and without relay_url: the default relay fills in.
  write_config(R"({"person_id":"p-1","email":"a@example.com"})");
  Outcome no_key = run({"call", "status"}, {{"LOCKWELL_RELAY", "http://fallback"}});
  EXPECT_EQ(no_key.out,
            "{\"ready\":true,\"email\":\"a@example.com\",\"person_id\":\"p-1\","
            "\"public_key\":null,\"relay_url\":\"http://fallback\"}\n");

  // Invalid JSON, a configuration without an email, an array, and a null relay_url each read as
  // not set up: exit 0, nulls, and the relay from LOCKWELL_RELAY.
  for (std::string_view broken : {"{not json", R"({"person_id":"p-1"})", "[]",
                                  R"({"person_id":"p","email":"e","relay_url":null})"}) {
    write_config(broken);
    Outcome unreadable = run({"call", "status"}, {{"LOCKWELL_RELAY", "http://x"}});
    EXPECT_EQ(unreadable.exit_code, 0) << broken;
    EXPECT_EQ(unreadable.out,
              "{\"ready\":false,\"email\":null,\"person_id\":null,\"public_key\":null,"
              "\"relay_url\":\"http://x\"}\n")
        << broken;
  }
}

TEST_F(CallTest, FailuresGoToStandardErrorWithExitCodeOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The third case's broken JSON holds a would-be secret, and the expected message quotes none of
  // it.
  const Case cases[] = {
      {{"call", "nope"}, "Command nope not found\n"},
      {{"call", "status", "[1]"}, "Command status takes its arguments as a JSON object.\n"},
      {{"call", "status", "{\"value\": \"hunter2"}, "The arguments are not valid JSON.\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.exit_code, 1) << c.args[1];
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
  // With no command name the required operand is missing, so the parse itself fails with a nonzero
  // status.
  EXPECT_NE(run({"call"}).exit_code, 0);
}

TEST_F(CallTest, ArgumentsComeFromStandardInputWhenAskedOrPiped) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string err;
  };
  // One byte over the 4 MiB limit: 4 × 1024 × 1024 + 1 = 4,194,305 spaces, blank but refused while
  // it is read, before any check for blankness.
  const std::string big(4 * 1024 * 1024 + 1, ' ');
  const std::string status_line = "{\"ready\":false";
  const Case cases[] = {
      {"dash",
       {"call", "create_project", "-"},
       R"({"name": 5})",
       1,
       "Command create_project: the key \"name\" must be a string.\n"},
      {"piped, no argument",
       {"call", "create_project"},
       R"({"name": 5})",
       1,
       "Command create_project: the key \"name\" must be a string.\n"},
      {"dash, not an object",
       {"call", "status", "-"},
       "[1]",
       1,
       "Command status takes its arguments as a JSON object.\n"},
      {"secret in broken JSON",
       {"call", "set_key"},
       R"({"value": "hunter2)",
       1,
       "The arguments are not valid JSON.\n"},
      {"blank input is no arguments", {"call", "status", "-"}, " \n", 0, ""},
      {"an argument wins over input", {"call", "status", "{}"}, "[1]", 0, ""},
      {"too large",
       {"call", "status", "-"},
       big,
       1,
       "The arguments on standard input are larger than 4 MiB.\n"},
  };
  for (const Case& c : cases) {
    Outcome outcome = run(c.args, {}, c.input);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.what << ": " << outcome.err;
    EXPECT_EQ(outcome.err, c.err) << c.what;
    // Successful cases are checked only for the start of the status answer, since its relay comes
    // from the default.
    if (c.exit_code == 0) EXPECT_TRUE(outcome.out.starts_with(status_line)) << c.what;
  }
}

TEST_F(CallTest, WithoutTheDashATerminalOrAClosedInputIsNotRead) {
  // With standard input closed, call takes no arguments and status succeeds.
  Outcome closed = run_with_stdin({"call", "status"}, {}, kClosed);
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_TRUE(closed.out.starts_with("{\"ready\":false")) << closed.out;

  // What was typed would fail the call if it were taken as the arguments; ^D ends the input.
  Outcome plain = run_on_terminal({"call", "status"}, "[1]\n\x04");
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("{\"ready\":false")) << plain.out;

  // With "-" the terminal is read after all, so the typed "[1]" becomes the arguments and the call
  // fails.
  Outcome dash = run_on_terminal({"call", "status", "-"}, "[1]\n\x04");
  EXPECT_EQ(dash.exit_code, 1);
  EXPECT_EQ(dash.err, "Command status takes its arguments as a JSON object.\n");
}

}  // namespace
