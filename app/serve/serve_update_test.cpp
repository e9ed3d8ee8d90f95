// `lockwell serve` with the application's own commands, against a local update server: a
// silent or slow update server must never hold up the page's other commands.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/serve/serve.h"
#include "tests/support/update_test_helpers.h"
#include "tests/support/update_test_servers.h"

namespace lockwell::shell {
namespace {

using namespace std::chrono_literals;

struct ServeWithUpdates : ::testing::Test {
  update::testing::TempFolder home;
  update::testing::Servers servers;
  std::unique_ptr<ServeServer> server;

  void SetUp() override {
    ::setenv("LOCKWELL_HOME", home.path().c_str(), 1);
    auto started = ServeServer::start(default_backend(), 0);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  void TearDown() override {
    release();
    ::unsetenv("LOCKWELL_UPDATE_MANIFEST");
  }

  void release() {
    {
      std::lock_guard lock(servers.routes.mutex);
      servers.routes.held_path.clear();
    }
    servers.routes.released.notify_all();
  }

  // A command through the page's door; the client waits at most `wait` for the answer.
  httplib::Result call(const std::string& command, std::chrono::seconds wait = 60s) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(wait);
    return client.Post(("/ipc/" + command).c_str(),
                       {{"X-Lockwell-Token", std::string(server->token())}}, "{}",
                       "application/json");
  }
};

TEST_F(ServeWithUpdates, OtherCommandsAnswerWhileTheUpdateCheckIsStalled) {
  // Both the page's boot check and "Check now" are check_update; hold the manifest's reply.
  servers.routes.set("/updates/latest.json", 200, R"({"version": "0.2.0"})");
  {
    std::lock_guard lock(servers.routes.mutex);
    servers.routes.held_path = "/updates/latest.json";
  }
  ::setenv("LOCKWELL_UPDATE_MANIFEST", servers.http("/updates/latest.json").c_str(), 1);
  auto check = std::async(std::launch::async, [this] { return call("check_update"); });
  while (servers.routes.count("/updates/latest.json") == 0) std::this_thread::sleep_for(5ms);

  // The check is waiting on the server. Other commands still answer, several in a row.
  for (int i = 0; i < 3; ++i) {
    auto status = call("status", 20s);
    ASSERT_TRUE(status) << "status did not answer while the check was stalled";
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(nlohmann::json::parse(status->body).at("ready"), false);
  }
  EXPECT_EQ(check.wait_for(0s), std::future_status::timeout) << "the check was not stalled";

  release();
  auto checked = check.get();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  EXPECT_EQ(nlohmann::json::parse(checked->body).at("available"), false);
}

}  // namespace
}  // namespace lockwell::shell
