#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lockwell::test {

// An HTTP/1.1 proxy on 127.0.0.1 (port chosen by the system) in front of a server on another
// loopback port, for the case a real server cannot produce by itself: a request that reaches the
// server and is carried out, whose reply never reaches the client. While dropping is armed, a
// request whose request line starts with the given prefix is forwarded and its reply read, then
// the client's connection is closed without a byte of it. Everything else passes through.
// Handles keep-alive connections; requests and replies must carry Content-Length (no chunked
// bodies), as the relay's do. Thread-safe; stops (and joins its threads) when destroyed.
class ReplyDroppingProxy {
 public:
  explicit ReplyDroppingProxy(int upstream_port);
  ~ReplyDroppingProxy();
  ReplyDroppingProxy(const ReplyDroppingProxy&) = delete;
  ReplyDroppingProxy& operator=(const ReplyDroppingProxy&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // E.g. "POST /people/me/rotate-key ".
  void drop_replies_to(std::string request_line_prefix);
  void stop_dropping();
  // How many replies were dropped so far.
  int dropped() const { return dropped_.load(); }

 private:
  void accept_loop();
  void serve(int client);
  bool should_drop(const std::string& head);

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dropped_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::string prefix_;                // guarded by mutex_; empty: drop nothing
  std::vector<std::thread> workers_;  // guarded by mutex_
  std::vector<int> open_fds_;         // guarded by mutex_; shut down on stop
};

}  // namespace lockwell::test
