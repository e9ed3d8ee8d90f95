// Runs the real lockwell binary: `lockwell call ...` in a temporary LOCKWELL_HOME.
#include <gtest/gtest.h>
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

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lockwell-call-XXXXXX";
    root_ = ::mkdtemp(pattern);
    home_ = root_ / "home";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs lockwell with args; env maps a variable to its value, or to nullopt to unset it.
  // LOCKWELL_HOME is home_ unless env says otherwise.
  Outcome run(std::vector<std::string> args,
              std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("LOCKWELL_HOME", home_.string());
    env.try_emplace("LOCKWELL_RELAY", std::nullopt);
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [name, value] : env) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
        ::_exit(127);
      }
      std::vector<char*> argv;
      std::string binary = LOCKWELL_BINARY_DIR "/app/lockwell";
      argv.push_back(binary.data());
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
  }

  void write_config(std::string_view text) {
    fs::create_directories(home_);
    std::ofstream(home_ / "config.json", std::ios::binary) << text;
  }

  fs::path root_;
  fs::path home_;
};

TEST_F(CallTest, StatusWithoutConfiguration) {
  Outcome relay = run({"call", "status"}, {{"LOCKWELL_RELAY", "http://127.0.0.1:1"}});
  EXPECT_EQ(relay.exit_code, 0) << relay.err;
  EXPECT_EQ(relay.out,
            "{\"ready\":false,\"email\":null,\"person_id\":null,\"public_key\":null,"
            "\"relay_url\":\"http://127.0.0.1:1\"}\n");
  EXPECT_EQ(relay.err, "");

  ::unsetenv("LOCKWELL_RELAY");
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
  EXPECT_NE(run({"call"}).exit_code, 0);
}

}  // namespace
