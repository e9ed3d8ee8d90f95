#include "app/serve/command_runner.h"

#include <exception>
#include <utility>

namespace lockwell::shell {

std::string not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CommandRunner::CommandRunner(Backend backend)
    : backend_(std::move(backend)), worker_([this] { inline_loop(); }) {}

CommandRunner::~CommandRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  worker_.join();
  if (background_.joinable()) background_.join();
  std::unique_lock lock(mutex_);
  concurrent_done_.wait(lock, [this] { return concurrent_running_ == 0; });
}

void CommandRunner::submit(std::string name, nlohmann::json args, Reply reply) {
  Call call{std::move(name), std::move(args), std::move(reply)};
  const auto where = backend_.runs_on(call.name);
  if (where == commands::RunsOn::kBackground) {
    std::unique_lock lock(mutex_);
    if (background_busy_ || stopping_) {
      lock.unlock();
      call.reply(std::unexpected(std::string(kBusy)));
      return;
    }
    background_busy_ = true;
    // The previous background thread has finished (busy was false); reap it.
    if (background_.joinable()) background_.join();
    background_ = std::thread([this, call = std::move(call)] {
      auto answer = run(call);
      call.reply(std::move(answer));
      std::lock_guard done(mutex_);
      background_busy_ = false;
    });
    return;
  }
  if (where == commands::RunsOn::kConcurrent) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++concurrent_running_;
    // Detached: the count, not a join, tells the destructor when the last one is done.
    std::thread([this, call = std::move(call)] {
      auto answer = run(call);
      call.reply(std::move(answer));
      std::lock_guard done(mutex_);
      --concurrent_running_;
      // Notified under the lock: once the destructor can see 0, this thread touches nothing.
      concurrent_done_.notify_all();
    }).detach();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(call));
  }
  wake_.notify_one();
}

void CommandRunner::inline_loop() {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    auto answer = run(call);
    call.reply(std::move(answer));
  }
}

commands::CommandResult CommandRunner::run(const Call& call) const {
  // Commands report failures as values; a stray exception must still end as one answer
  // rather than take the application down.
  try {
    return backend_.dispatch(call.name, call.args);
  } catch (const std::exception&) {
    return std::unexpected("Command " + call.name + " failed unexpectedly.");
  }
}

}  // namespace lockwell::shell
