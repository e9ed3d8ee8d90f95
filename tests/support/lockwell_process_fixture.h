#pragma once

// Test fixture for suites that run the real lockwell binary as a user would, against a real
// relay and the real keyring of the test session: a temporary LOCKWELL_HOME and cache folder,
// one person registered on the relay and set up in that home (keychain items under their id),
// and helpers to start lockwell with a chosen environment. Test code only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands/caches.h"
#include "app/commands/keychain_access.h"
#include "app/commands/projects.h"
#include "app/config/config.h"
#include "app/relay/relay.h"
#include "core/identity.h"
#include "tests/support/relay_process.h"
#include "tests/support/temp_folder.h"

namespace lockwell::cli::testing {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A started lockwell process whose stdout is a pipe the test reads.
struct Started {
  pid_t pid = -1;
  int out = -1;  // read end of lockwell's stdout
  // Reads stdout up to and including the next line feed (blocking: the child decides when).
  std::string line() const {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1) {
      text += c;
      if (c == '\n') break;
    }
    return text;
  }
  // Waits for the end; the exit code, or -1 when lockwell itself died of a signal.
  int wait() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class LockwellProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new test::RelayProcess(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  void SetUp() override {
    fs::create_directories(home_);
    ::setenv("LOCKWELL_HOME", home_.c_str(), 1);
    commands::clear_caches();
  }

  void TearDown() override {
    if (!person_id_.empty()) {
      (void)commands::keychain().delete_identity(person_id_);
      (void)commands::keychain().delete_token(person_id_);
    }
    commands::clear_caches();
    ::unsetenv("LOCKWELL_HOME");
  }

  // Registers a fresh address on the relay and sets this test's home up as that person, with
  // key and token in the session's keyring. The test process acts as the same person.
  void set_up_person() {
    static int serial = 0;
    email_ = "cli." + std::to_string(::getpid()) + "." + std::to_string(++serial) + "@example.com";
    auto registration =
        relay_client::register_person(relay_->base_url(), email_, identity_.recipient().as_str());
    ASSERT_TRUE(registration.has_value()) << registration.error().message;
    person_id_ = registration->person.id;
    token_ = std::string(registration->token.view());
    ASSERT_TRUE(commands::keychain().store(person_id_, identity_).has_value());
    ASSERT_TRUE(commands::keychain().store_token(person_id_, token_).has_value());
    ASSERT_TRUE(
        config::save(
            config::Config{
                person_id_, email_, relay_->base_url(), identity_.recipient().as_str(), {}, {}})
            .has_value());
  }

  // A new project of this person holding values (name, value), set through the commands.
  std::string project_with(const std::vector<std::pair<std::string, std::string>>& values) {
    auto created = commands::create_project("Run " + std::to_string(++projects_));
    EXPECT_TRUE(created.has_value()) << created.error();
    const std::string id = (*created)["project"]["id"];
    for (const auto& [name, value] : values) {
      auto set = commands::set_key(id, name, core::SecretString(value));
      EXPECT_TRUE(set.has_value()) << name << ": " << set.error();
    }
    return id;
  }

  // The environment lockwell runs in: this test's home and cache, the relay; env may add to or
  // (with nullopt) remove from it.
  Env environment(Env env) const {
    env.try_emplace("LOCKWELL_HOME", home_.string());
    env.try_emplace("XDG_CACHE_HOME", cache_.string());
    env.try_emplace("LOCKWELL_RELAY", relay_ ? relay_->base_url() : std::string());
    env.try_emplace("LOCKWELL_PROJECT", std::nullopt);
    return env;
  }

  static void exec_lockwell(std::vector<std::string> args, const Env& env) {
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv;
    std::string binary = LOCKWELL_BINARY_DIR "/app/lockwell";
    argv.push_back(binary.data());
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(125);
  }

  // Runs lockwell to its end; stdout and stderr collected.
  Outcome run(std::vector<std::string> args, Env env = {}) {
    const Env full = environment(std::move(env));
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
        ::_exit(125);
      }
      exec_lockwell(std::move(args), full);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err)};
  }

  // Starts lockwell with stdout on a pipe; stderr goes to the test's own.
  Started start(std::vector<std::string> args, Env env = {}) {
    const Env full = environment(std::move(env));
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      exec_lockwell(std::move(args), full);
    }
    ::close(fds[1]);
    return Started{pid, fds[0]};
  }

  static inline test::RelayProcess* relay_ = nullptr;
  test::TempFolder folder_{"cli"};
  const fs::path root_ = folder_.path(), home_ = root_ / "home", cache_ = root_ / "cache";
  core::Identity identity_ = core::Identity::generate();
  std::string email_, person_id_, token_;
  int projects_ = 0;
};

}  // namespace lockwell::cli::testing
