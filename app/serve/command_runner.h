#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/serve/backend.h"

namespace lockwell::shell {

// Runs page commands away from the thread that received them, so that the window, the tray
// and the HTTP listener stay responsive while a command waits for the relay.
//
// Inline commands run on one worker thread, one at a time, in the order submit() was called:
// they share config.json, which has no lock of its own. A background command (install_update)
// runs on its own thread and may overlap inline ones; a second one while the first runs is
// refused. A concurrent command (check_update) runs on a thread of its own, alongside all of
// these and other concurrent ones. Replies are called on the thread that ran the command; the
// caller moves them to wherever they must go (the GTK main thread, an HTTP worker).
//
// submit() may be called from any thread. Destruction waits for the commands in progress;
// queued calls that never started are dropped without a reply.
class CommandRunner {
 public:
  using Reply = std::function<void(commands::CommandResult)>;

  explicit CommandRunner(Backend backend);
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  void submit(std::string name, nlohmann::json args, Reply reply);

  // Text given to a second background command while one runs.
  static constexpr std::string_view kBusy = "An update is already being installed.";

 private:
  struct Call {
    std::string name;
    nlohmann::json args;
    Reply reply;
  };

  void inline_loop();
  [[nodiscard]] commands::CommandResult run(const Call& call) const;

  const Backend backend_;  // set once at construction

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call> queue_;        // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  bool background_busy_ = false;  // guarded by mutex_
  std::thread background_;        // joined before the next background command and at the end
  int concurrent_running_ = 0;    // guarded by mutex_; the destructor waits until it is 0
  std::condition_variable concurrent_done_;

  std::thread worker_;  // last member: starts after everything above exists
};

}  // namespace lockwell::shell
