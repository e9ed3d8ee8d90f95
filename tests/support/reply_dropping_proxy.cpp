/*
 * Sits between a test client and an HTTP server and can silently swallow chosen replies. The
 * acceptor thread blocks in accept4 and gives each client connection its own worker thread, which
 * opens a matching upstream connection. The worker forwards strictly one request and then one
 * reply in turn. Every descriptor and worker is recorded in open_fds_ and workers_ under mutex_,
 * and prefix_ is also read and set under that lock. The destructor relies on that record: it stops
 * the acceptor first, shuts down every recorded socket to wake blocked reads, and joins the
 * workers before any descriptor is closed.
 */
#include "tests/support/reply_dropping_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace lockwell::test {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would kill the test process.
bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one HTTP message (head and a Content-Length body) from fd, keeping bytes that follow it
// in pending. nullopt when the peer closes first.
std::optional<std::string> read_message(int fd, std::string& pending) {
  // Reads until the blank line ending the head, then searches a lowercased copy of the head, so
  // the header name matches in any case. The leading "\r\n" limits the match to the start of a
  // header line. 17 is the length of "\r\ncontent-length:", and stoul skips the space after it, so
  // "Content-Length: 12" means the head plus 12 body bytes are awaited. With no such header the
  // body is taken as empty. Bytes beyond the message stay in pending for the next call.
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  head_end += 4;
  std::string lower = pending.substr(0, head_end);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t length = 0;
  if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 17));
  }
  while (pending.size() < head_end + length) {
    char buffer[8192];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::string message = pending.substr(0, head_end + length);
  pending.erase(0, head_end + length);
  return message;
}

// Returns -1 when the upstream refuses the connection. serve then skips forwarding entirely.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Binding port 0 lets the system choose, and getsockname reads the chosen port back into address.
ReplyDroppingProxy::ReplyDroppingProxy(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, once port_ is set and the listener is ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set before the shutdown so the acceptor treats the failing accept4 as the signal to
// leave. The acceptor is joined before workers_ is touched, so no new worker can be added
// afterwards.
ReplyDroppingProxy::~ReplyDroppingProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Workers are swapped out and joined without holding mutex_, because a worker may still need
    // the lock in should_drop.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  // Descriptors are closed only after every thread has been joined, so no number is reused while a
  // worker still uses it.
  for (int fd : open_fds_) ::close(fd);
}

void ReplyDroppingProxy::drop_replies_to(std::string request_line_prefix) {
  std::lock_guard lock(mutex_);
  prefix_ = std::move(request_line_prefix);
}

void ReplyDroppingProxy::stop_dropping() {
  std::lock_guard lock(mutex_);
  prefix_.clear();
}

// head is the whole forwarded request, but only its start is compared against the request line
// prefix. An empty prefix never matches.
bool ReplyDroppingProxy::should_drop(const std::string& head) {
  std::lock_guard lock(mutex_);
  return !prefix_.empty() && head.starts_with(prefix_);
}

void ReplyDroppingProxy::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Failures of accept4 outside shutdown are retried.
      if (stopping_) return;
      continue;
    }
    // The client descriptor and its worker are recorded under the lock, so the destructor's
    // shutdown reaches them.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(client);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

// The upstream descriptor is recorded only when the connect succeeded. On failure the loop never
// runs, and the client just sees its connection shut down.
void ReplyDroppingProxy::serve(int client) {
  const int upstream = connect_to(upstream_port_);
  if (upstream >= 0) {
    std::lock_guard lock(mutex_);
    open_fds_.push_back(upstream);
  }
  std::string from_client, from_upstream;
  // Strict alternation: a request sent on while the previous reply is pending waits in from_client
  // until that reply has been read.
  while (upstream >= 0 && !stopping_) {
    auto request = read_message(client, from_client);
    if (!request || !send_all(upstream, *request)) break;
    auto reply = read_message(upstream, from_upstream);
    if (!reply) break;
    // The check comes after the full reply has been read, so the server has finished the request
    // before the client is cut off.
    if (should_drop(*request)) {
      ++dropped_;
      break;  // the server has done the work; the client hears nothing
    }
    if (!send_all(client, *reply)) break;
  }
  // Shutting down (rather than closing) here keeps the numbers valid for the destructor, which
  // may shut them down again; they are closed with the proxy.
  ::shutdown(client, SHUT_RDWR);
  if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace lockwell::test
