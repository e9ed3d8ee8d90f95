#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/commands/dispatcher.h"
#include "app/config/config.h"
#include "app/update/restart.h"
#include "tests/support/temp_folder.h"

namespace lockwell::commands {
namespace {

class UpdateCommands : public ::testing::Test {
 protected:
  // Points LOCKWELL_HOME at this test's folder, so config::save and config::load touch only it.
  void SetUp() override {
    ::setenv("LOCKWELL_HOME", home_.c_str(), 1);
    ::unsetenv("LOCKWELL_UPDATE_MANIFEST");
  }
  void TearDown() override {
    ::unsetenv("LOCKWELL_HOME");
    ::unsetenv("LOCKWELL_UPDATE_MANIFEST");
  }
  // The manifest lists only a linux-x86_64 platform. The expectations below imply a current
  // version of 0.2.0: 0.3.0 is reported available and 0.2.0 is not.
  std::string manifest(const std::string& name, const std::string& version) {
    const auto path = home_ / name;
    std::ofstream(path) << R"({"version": ")" << version
                        << R"(", "platforms": {"linux-x86_64": {"url": "https://x/a.tar.gz"}}})";
    return "file://" + path.string();
  }
  void configure(std::optional<std::string> update_manifest) {
    ASSERT_TRUE(config::save({.person_id = "p1",
                              .email = "a@example.com",
                              .relay_url = "https://relay.example",
                              .update_manifest = std::move(update_manifest)})
                    .has_value());
  }
  // Declared before home_ so it is built first; home_ is initialised from its path.
  test::TempFolder folder_{"update-commands"};
  const std::filesystem::path home_ = folder_.path();
};

TEST_F(UpdateCommands, CheckTakesTheEnvironmentBeforeTheConfiguration) {
  configure(manifest("configured.json", "0.3.0"));
  auto configured = dispatch("check_update", nullptr);
  ASSERT_TRUE(configured.has_value()) << configured.error();
  EXPECT_EQ((*configured)["available"], true);
  EXPECT_EQ((*configured)["version"], "0.3.0");

  ::setenv("LOCKWELL_UPDATE_MANIFEST", manifest("env.json", "0.2.0").c_str(), 1);
  // An empty object and nullptr are both accepted as "no arguments".
  auto from_env = dispatch("check_update", nlohmann::json::object());
  ASSERT_TRUE(from_env.has_value()) << from_env.error();
  EXPECT_EQ(from_env->dump(), R"({"available":false,"current":"0.2.0"})");

  ::setenv("LOCKWELL_UPDATE_MANIFEST", "", 1);
  auto empty = dispatch("check_update", nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("cannot reach the update server: ")) << empty.error();
}

TEST_F(UpdateCommands, InstallRunsInTheBackgroundAndRefusesHttp) {
  EXPECT_EQ(runs_on("install_update"), RunsOn::kBackground);
  EXPECT_EQ(runs_on("check_update"), RunsOn::kConcurrent);
  for (const char* inline_command : {"restart_app", "open_download"}) {
    EXPECT_EQ(runs_on(inline_command), RunsOn::kInline) << inline_command;
  }
  // An http manifest in the configuration is refused by install_update.
  configure("http://127.0.0.1:1/updates/latest.json");
  EXPECT_EQ(dispatch("install_update", nullptr).error(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  ::setenv("LOCKWELL_UPDATE_MANIFEST", "http://[broken", 1);
  EXPECT_TRUE(dispatch("install_update", nullptr).error().starts_with("bad update endpoint: "));
}

TEST_F(UpdateCommands, RestartWaitsForTheAnswerToBeDelivered) {
  // Relies on no earlier test in this process having requested a restart; nothing here clears the
  // flag.
  EXPECT_FALSE(update::restart_requested());
  auto answer = dispatch("restart_app", nullptr);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(update::restart_requested());
}

TEST_F(UpdateCommands, OpenDownloadNeedsAnHttpsUrl) {
  // A missing url argument fails as well as an http one.
  EXPECT_FALSE(dispatch("open_download", nullptr).has_value());
  EXPECT_EQ(dispatch("open_download", {{"url", "http://lockwell.dev/"}}).error(),
            "refusing to open a download link that is not https");
}

}  // namespace
}  // namespace lockwell::commands
