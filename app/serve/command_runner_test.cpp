/*
 * Tests CommandRunner against a recording backend. They check that inline commands run singly in
 * submit order, that a failure's text reaches the reply unchanged, and that a background command
 * overlaps inline work while a second one is refused with kBusy. Recorder's dispatch logs each
 * command with its "n" argument and tracks the peak number inside dispatch at once. The tests read
 * these after the runner is destroyed, or while the gate holds commands open.
 */
#include "app/serve/command_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace lockwell::shell {
namespace {

using namespace std::chrono_literals;

// A backend whose commands record the order they ran in and how many ran at once. "wait"
// blocks until release() (or the 5 s safety limit); "install_update" is the background one.
struct Recorder {
  // Guarded by mutex because dispatch can run on the inline worker and a background thread at the
  // same time.
  std::mutex mutex;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::promise<void> gate;
  std::shared_future<void> gate_future = gate.get_future().share();

  Backend backend() {
    Backend b;
    b.runs_on = [](std::string_view name) -> std::optional<commands::RunsOn> {
      if (name == "install_update") return commands::RunsOn::kBackground;
      return commands::RunsOn::kInline;
    };
    b.dispatch = [this](std::string_view name,
                        const nlohmann::json& args) -> commands::CommandResult {
      // Raises most_at_once to now only if now is larger, retrying when another thread changed it
      // first. For example, seen 1 and now 2 stores 2, while seen 2 and now 1 leaves the loop at
      // once.
      const int now = ++running;
      int seen = most_at_once;
      while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
      }
      // Ends when gate is set or after 5 s, so a test that never releases the gate still finishes.
      if (name == "wait" || name == "install_update") gate_future.wait_for(5s);
      {
        std::lock_guard lock(mutex);
        // Entries read like "status7"; when args is not an object (null here), nothing is
        // appended.
        order.push_back(std::string(name) + (args.is_object() ? args.value("n", "") : ""));
      }
      --running;
      if (name == "fail") return std::unexpected("It failed: exactly this text.");
      return nlohmann::ordered_json{{"cmd", name}};
    };
    return b;
  }
};

TEST(CommandRunner, InlineCommandsRunOneAtATimeInArrivalOrder) {
  Recorder rec;
  std::vector<std::future<commands::CommandResult>> answers;
  {
    // Kept in an inner scope so the destructor has waited for every command before rec.order is
    // read without its lock.
    CommandRunner runner(rec.backend());
    std::vector<std::shared_ptr<std::promise<commands::CommandResult>>> promises;
    for (int i = 0; i < 20; ++i) {
      auto p = std::make_shared<std::promise<commands::CommandResult>>();
      answers.push_back(p->get_future());
      runner.submit(i == 3 ? "fail" : "status", {{"n", std::to_string(i)}},
                    [p](commands::CommandResult a) { p->set_value(std::move(a)); });
    }
    // All 20 replies must arrive before the destructor runs, because calls still queued then are
    // dropped unanswered.
    for (auto& a : answers) ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back((i == 3 ? "fail" : "status") + std::to_string(i));
  EXPECT_EQ(rec.order, expected);
  // A peak of 1 shows that no two inline commands were ever inside dispatch together.
  EXPECT_EQ(rec.most_at_once, 1);
}

TEST(CommandRunner, FailureTextArrivesUnchanged) {
  Recorder rec;
  CommandRunner runner(rec.backend());
  std::promise<commands::CommandResult> p;
  runner.submit("fail", nullptr, [&p](commands::CommandResult a) { p.set_value(std::move(a)); });
  const auto answer = p.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "It failed: exactly this text.");
}

TEST(CommandRunner, BackgroundCommandOverlapsInlineAndASecondIsRefused) {
  Recorder rec;
  CommandRunner runner(rec.backend());
  std::promise<commands::CommandResult> install, second, status;
  runner.submit("install_update", nullptr,
                [&](commands::CommandResult a) { install.set_value(std::move(a)); });
  // Wait until the install is really running, then check an inline command is not held up.
  for (int i = 0; i < 500 && rec.running == 0; ++i) std::this_thread::sleep_for(10ms);
  runner.submit("status", nullptr,
                [&](commands::CommandResult a) { status.set_value(std::move(a)); });
  // status answers while install_update is still blocked on the gate, so the inline worker is not
  // held up by the background thread.
  ASSERT_EQ(status.get_future().wait_for(5s), std::future_status::ready);
  runner.submit("install_update", nullptr,
                [&](commands::CommandResult a) { second.set_value(std::move(a)); });
  // The second install is refused while the first still waits on the gate; the refusal carries
  // kBusy as its error.
  const auto refused = second.get_future().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandRunner::kBusy);

  rec.gate.set_value();
  ASSERT_TRUE(install.get_future().get());
  // A peak of 2 is the install and the status command overlapping.
  EXPECT_EQ(rec.most_at_once, 2);
}

}  // namespace
}  // namespace lockwell::shell
