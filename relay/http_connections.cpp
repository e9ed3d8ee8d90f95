#include "relay/http_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lockwell::relay_server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);
constexpr auto kLingerTime = std::chrono::seconds(2);

// Set on the accepting thread while it hands over a connection that gets no worker.
thread_local bool refuse_connection = false;

// max workers; a connection that would have to wait for one is refused instead (run on the
// accepting thread with refuse_connection set), so nothing queues behind slow clients.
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
        // Connections already accepted are still taken, so that each gets closed.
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

// What a connection needs to know about the server's stop.
struct StopState {
  const std::atomic<bool>& stopping;
  const std::atomic<std::int64_t>& stop_at_ns;
  Clock::time_point grace_end() const {
    return Clock::time_point(Clock::duration(stop_at_ns.load())) + kStopGrace;
  }
};

// One connection's byte stream with deadlines. Reads fail once the request's deadline passes or
// the server stops (a request still arriving is not yet being handled); writes fail once the
// answer's deadline passes or the stop's grace ends. Reads are buffered (httplib reads header
// lines a byte at a time) and the buffer lives as long as the connection, so a pipelined request
// is not lost.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, StopState stop, std::size_t max_request)
      : fd_(fd), stop_(stop), max_request_(max_request) {}

  // Waits up to kIdleSeconds for the next request. True when bytes are there to read.
  bool wait_for_request() {
    if (begin_ < end_) return true;
    return wait(POLLIN, Clock::now() + kIdleSeconds, /*reading=*/true);
  }

  void start_request() {
    started_ = Clock::now();
    read_deadline_ = started_ + kHeaderSeconds;
    write_deadline_.reset();
    request_bytes_ = 0;
  }
  void start_body() { read_deadline_ = started_ + kRequestSeconds; }

  bool is_readable() const override {
    return begin_ < end_ || wait(POLLIN, read_deadline_, /*reading=*/true);
  }
  bool is_writable() const override {
    return wait(POLLOUT, write_deadline_.value_or(Clock::now() + kWriteSeconds),
                /*reading=*/false);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait(POLLIN, read_deadline_, /*reading=*/true)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(size, end_ - begin_);
    // Whatever a request announces, it never brings more than this into memory.
    request_bytes_ += count;
    if (request_bytes_ > max_request_) return -1;
    std::copy_n(buffer_.data() + begin_, count, ptr);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!write_deadline_) write_deadline_ = Clock::now() + kWriteSeconds;
    if (!wait(POLLOUT, *write_deadline_, /*reading=*/false)) return -1;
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

  // After an answer that left an announced body unread: stop sending, then take in (and drop)
  // what the client still sends, up to `most` bytes and kLingerTime, so that closing does not
  // reset the connection before a client that sends its body regardless has read the answer.
  void linger(std::size_t most) {
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + kLingerTime;
    std::size_t drained = 0;
    while (drained < most) {
      if (!wait(POLLIN, until, /*reading=*/false)) return;
      const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return;
      drained += static_cast<std::size_t>(n);
    }
  }

 private:
  // Polls in short slices so that a stop is noticed at once.
  bool wait(short events, Clock::time_point deadline, bool reading) const {
    for (;;) {
      if (stop_.stopping.load()) {
        if (reading) return false;
        deadline = std::min(deadline, stop_.grace_end());
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
      if (ready > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (ready < 0 && errno != EINTR) return false;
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
  StopState stop_;
  std::size_t max_request_;
  std::array<char, 16384> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t request_bytes_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point read_deadline_ = Clock::now() + kHeaderSeconds;
  std::optional<Clock::time_point> write_deadline_;
};

// The stream of the request this thread is handling, for the pre-routing hooks.
thread_local ConnectionStream* current_stream = nullptr;
thread_local bool close_requested = false;

}  // namespace

RelayHttpServer::RelayHttpServer(std::size_t max_connections, std::size_t max_body)
    : max_body_(max_body) {
  new_task_queue = [max_connections] { return new ConnectionPool(max_connections); };
  set_payload_max_length(max_body);
  set_keep_alive_max_count(10'000);
  set_keep_alive_timeout(kIdleSeconds.count());
}

void RelayHttpServer::headers_read() {
  if (current_stream != nullptr) current_stream->start_body();
}

void RelayHttpServer::close_after_answer() { close_requested = true; }

void RelayHttpServer::stop_gracefully() {
  stop_at_ns_.store(Clock::now().time_since_epoch().count());
  stopping_.store(true);
  stop();
}

bool RelayHttpServer::process_and_close_socket(socket_t sock) {
  if (refuse_connection) {
    static const std::string kBusy = [] {
      const std::string body =
          R"({"error":"busy","message":"The relay has too many open connections."})";
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; "
             "charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    (void)::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    ++open_;
    ConnectionStream stream(sock, StopState{stopping_, stop_at_ns_}, max_body_ + kMaxHeaderBytes);
    current_stream = &stream;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.wait_for_request()) break;
      stream.start_request();
      close_requested = false;
      bool closed = false;
      const bool ok = process_request(stream, left == 1 || stopping_.load(), closed, nullptr);
      if (close_requested) {
        stream.linger(2 * max_body_);
        break;
      }
      if (!ok || closed || stopping_.load()) break;
    }
    current_stream = nullptr;
    --open_;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace lockwell::relay_server
