#pragma once

// What the server's tests share: a raw TCP client and a server run on its own thread. Test
// code only.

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

namespace lockwell::http::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A plain TCP connection to the server from `source` (127.0.0.x), closed with the object.
class Client {
 public:
  explicit Client(int port, const char* source = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` answers are complete, the peer closes, or `wait` passes without a byte.
  std::string receive(int count = 1, milliseconds wait = milliseconds(5000)) {
    std::string text;
    char buffer[65536];
    while (complete_answers(text) < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Reads until a blank line ends a head (an interim answer, or an answer to HEAD).
  std::string receive_head(milliseconds wait = milliseconds(5000)) {
    std::string text;
    char byte;
    while (!text.ends_with("\r\n\r\n")) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || ::recv(fd_, &byte, 1, 0) <= 0)
        break;
      text += byte;
    }
    return text;
  }
  // Whether the peer closes within `wait` (whatever it still sends is dropped).
  bool closed_by_peer(milliseconds wait) {
    const auto until = Clock::now() + wait;
    char buffer[65536];
    while (!closed_) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      closed_ = ::recv(fd_, buffer, sizeof buffer, 0) <= 0;
    }
    return true;
  }
  void set_receive_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

 private:
  // Answers in `text` whose headers and Content-Length bytes of body have arrived.
  static int complete_answers(const std::string& text) {
    int count = 0;
    std::size_t at = 0;
    for (;;) {
      const auto head_end = text.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return count;
      const std::string head = text.substr(at, head_end - at);
      std::size_t length = 0;
      if (const auto cl = head.find("Content-Length: "); cl != std::string::npos) {
        length = std::stoul(head.substr(cl + 16));
      }
      if (text.size() < head_end + 4 + length) return count;
      at = head_end + 4 + length;
      ++count;
    }
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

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
