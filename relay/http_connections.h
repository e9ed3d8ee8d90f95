#pragma once

// Connection handling under the relay's HTTP server: cpp-httplib parses and routes, this decides
// how long a connection may hold a worker and what happens when the relay stops.
//
// - A fixed set of workers, one per open connection; a connection beyond that is answered 503
//   at once and closed, never queued behind slow clients.
// - A request's line and headers must arrive within kHeaderSeconds of its first byte, its body
//   within kRequestSeconds, however slowly they trickle; an answer must be taken within
//   kWriteSeconds; an idle keep-alive connection is closed after kIdleSeconds. One request may
//   bring at most its body limit plus kMaxHeaderBytes, whatever it announces.
// - A connection whose request was refused without reading its body (or that httplib could not
//   read) closes after the answer; up to twice the body limit sent meanwhile is read and
//   dropped for at most 2 s first, so that the client sees the answer instead of a reset.
// - stop(): the listener closes, idle connections and requests still arriving are dropped at
//   once, requests being handled finish and their answers get kStopGrace to go out.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace lockwell::relay_server {

inline constexpr std::chrono::seconds kHeaderSeconds{10};
inline constexpr std::chrono::seconds kRequestSeconds{60};
inline constexpr std::chrono::seconds kWriteSeconds{30};
inline constexpr std::chrono::seconds kIdleSeconds{5};
inline constexpr std::chrono::milliseconds kStopGrace{600};
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

class RelayHttpServer : public httplib::Server {
 public:
  // max_connections: workers, hence connections open at once. max_body: the largest body read.
  RelayHttpServer(std::size_t max_connections, std::size_t max_body);

  // Call from a pre-routing handler once the headers are in: the body's deadline starts.
  static void headers_read();
  // Call from a pre-routing handler that answered without reading the announced body: the
  // connection closes after the answer.
  static void close_after_answer();

  // Connections open now (for metrics).
  std::size_t open_connections() const { return open_.load(); }

  // Graceful stop, safe from any thread once the server runs.
  void stop_gracefully();
  bool stopping() const { return stopping_.load(); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::size_t max_body_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> stop_at_ns_{0};  // steady clock, when stopping began
  std::atomic<std::size_t> open_{0};
};

}  // namespace lockwell::relay_server
