#pragma once

// What the server's tests share: the raw TCP client of all suites and a server run on its own
// thread. Test code only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"
#include "tests/support/tcp_client.h"

namespace lockwell::http::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A plain TCP connection to the server from `source` (127.0.0.x), closed with the object.
using Client = lockwell::test::TcpClient;

// A server on a free loopback port, run on its own thread until the fixture ends.
class Serving {
 public:
  Serving(Handler handler, Settings settings) {
    auto bound = Server::bind("127.0.0.1", 0, std::move(handler), std::move(settings));
    if (!bound) throw std::runtime_error(bound.error());
    server_ = std::move(*bound);
    thread_ = std::thread([this] {
      server_->run();
      returned_ = true;
    });
  }
  ~Serving() {
    server_->stop();
    thread_.join();
  }
  Server& server() { return *server_; }
  int port() const { return server_->port(); }
  bool returned() const { return returned_.load(); }
  void join() {
    thread_.join();
    thread_ = std::thread([] {});
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

}  // namespace lockwell::http::testing
