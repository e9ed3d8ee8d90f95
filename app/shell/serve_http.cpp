#include "app/shell/serve_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lockwell::shell {
namespace {

using Clock = std::chrono::steady_clock;

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Set on the accepting thread while it hands over a connection that gets no worker.
thread_local bool refuse_connection = false;

// kMaxConnections workers; a connection that would have to wait for one is refused instead
// (run on the calling thread with refuse_connection set), so nothing ever queues behind slow
// clients.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && busy_ + jobs_.size() < workers_.size()) {
        jobs_.push_back(std::move(fn));
        wake_.notify_one();
        return;
      }
    }
    refuse_connection = true;
    fn();
    refuse_connection = false;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Connections already accepted are still served, so that none is left unclosed.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
      }
      job();
      std::lock_guard lock(mutex_);
      --busy_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::size_t busy_ = 0;                    // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> workers_;
};

// One connection's byte stream with deadlines: reads fail once the request's deadline has
// passed, writes once the answer's. Reads are buffered (httplib reads header lines a byte at a
// time) and the buffer lives as long as the connection, so a pipelined request is not lost.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  // Waits up to `idle` for the next request, checking `stopped` now and then. True when
  // bytes are there to read.
  bool wait_for_request(std::chrono::milliseconds idle, const std::function<bool()>& stopped) {
    if (begin_ < end_) return true;
    const auto until = Clock::now() + idle;
    while (!stopped()) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(100));
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(
                                          std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void start_request() {
    read_deadline_ = Clock::now() + kRequestSeconds;
    write_deadline_.reset();
  }

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN, read_deadline_); }
  bool is_writable() const override {
    return wait(POLLOUT, write_deadline_.value_or(Clock::now() + kWriteSeconds));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait(POLLIN, read_deadline_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(size, end_ - begin_);
    std::copy_n(buffer_.data() + begin_, count, ptr);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!write_deadline_) write_deadline_ = Clock::now() + kWriteSeconds;
    if (!wait(POLLOUT, *write_deadline_)) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool wait(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  void address_of(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::array<char, 16384> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Clock::time_point read_deadline_ = Clock::now() + kRequestSeconds;
  std::optional<Clock::time_point> write_deadline_;
};

}  // namespace

ServeHttp::ServeHttp() {
  new_task_queue = [] { return new ConnectionPool(kMaxConnections); };
  set_socket_options([](socket_t sock) {
    set_close_on_exec(sock);
    httplib::default_socket_options(sock);
  });
  set_keep_alive_timeout(kIdleSeconds.count());
}

void ServeHttp::adopt_listener(int fd) {
  set_close_on_exec(fd);
  svr_sock_ = fd;
}

int ServeHttp::listener() const { return svr_sock_; }

void ServeHttp::widen_backlog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool ServeHttp::process_and_close_socket(socket_t sock) {
  // First thing: the socket was accepted without close-on-exec. (Programs we start ourselves get
  // no descriptor beyond the standard three anyway; see open_download and the restart.)
  set_close_on_exec(sock);
  if (refuse_connection) {
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    ConnectionStream stream(sock);
    const auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.wait_for_request(kIdleSeconds, stopped)) break;
      stream.start_request();
      bool closed = false;
      if (!process_request(stream, left == 1 || stopped(), closed, nullptr) || closed) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace lockwell::shell
