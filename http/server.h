#pragma once

// An HTTP/1.1 server driven by events (Boost.Beast's parser on Boost.Asio), so that a slow or
// idle connection costs a socket and a little memory, never a thread.
//
// - One event-loop thread (the one in run()) accepts, reads and writes every connection. The
//   handler runs on a fixed pool of worker threads, never on the loop: it may block (a database
//   transaction) without holding up other connections.
// - A request's line and headers must arrive within Settings::header_time of its first byte,
//   however slowly they trickle; its body within body_time of the same byte. An answer must be
//   taken by the client within write_time, and an idle keep-alive connection closes after
//   idle_time. Headers are at most max_header_bytes, a body at most max_body_bytes.
// - A body announced (Content-Length) over the limit is refused from the headers, before any
//   of it is read (also when the client waits for "100 Continue"); a chunked body is cut off
//   at the limit. The connection then closes after the answer, reading and dropping a bounded
//   amount of what the client still sends first, so that it sees the answer instead of a reset.
// - Connections beyond max_connections in all, or beyond max_connections_per_address from one
//   IP address, are answered 503 at once (Refusal::kBusy) and closed.
// - Request bodies are reserved from body_budget_bytes by their announced length before any of
//   them is read, and from one address's share of it while connections are capped per address;
//   a body that does not fit is answered 503 at once (Refusal::kNoRoomForBody) and its
//   connection closed.
// - Answers waiting for slow readers are bounded: while the bytes of answers not yet taken
//   pass answer_budget_bytes, no connection starts reading its next request and no worker
//   starts handling one already read, until writes drain (or a stalled writer's deadline
//   closes it). Answers held then stay under the budget plus one answer per worker.
// - stop(): the listener closes, idle connections and requests still arriving are dropped at
//   once, requests being handled finish and their answers get stop_grace to go out; then run()
//   returns.
// - Every socket is close-on-exec and sends without delay (TCP_NODELAY).

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lockwell::http {

// One request as it arrived; every field is outside input.
struct Request {
  std::string method;  // as sent ("GET", also methods this server knows nothing of)
  std::string target;  // the raw request target, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string peer;  // the client's IP address ("127.0.0.1", "::1")

  // The first value of a header (name compared case-insensitively); empty when absent.
  [[nodiscard]] std::string_view header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const;
};

// An answer. The body is moved into the response, never copied. A HEAD request's answer keeps
// its Content-Length and goes without the body.
struct Response {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this answer
};

// Answers the server gives without a handler.
enum class Refusal {
  kBadRequest,    // the request could not be parsed (or its headers were too large)
  kBodyTooLarge,  // the body announced or sent passes max_body_bytes
  kBusy,          // a connection beyond a connection cap (no request was read)
  kServerError,   // the handler threw
  // The request bodies being received or waiting for a worker hold so much of
  // body_budget_bytes, or those from this client's address so much of its share, that this
  // one's does not fit; none of it was read. Answer 503 with
  // "Retry-After: kNoRoomRetrySeconds".
  kNoRoomForBody,
};
// How long a client refused kNoRoomForBody is asked to wait: bursts of large bodies clear in
// about a second, and a client that asked at once again would only be refused again.
inline constexpr int kNoRoomRetrySeconds = 5;

// Runs on a worker thread, several at once: must be thread-safe.
using Handler = std::function<Response(Request&)>;
// Runs on the event-loop thread: must not block. `method` is empty when no request was read.
using RefusalHandler = std::function<Response(Refusal, std::string_view method)>;

struct Settings {
  std::size_t max_connections = 1024;           // open at once
  std::size_t max_connections_per_address = 0;  // open at once from one IP address; 0: no cap
  std::size_t workers = 4;                      // handler threads
  std::size_t max_header_bytes = 64 * 1024;     // request line and headers
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  std::size_t answer_budget_bytes = 256 * 1024 * 1024;
  // Request bodies held at once (being received, or read and waiting for a worker). A body
  // over what is left is answered 503 at once (Refusal::kNoRoomForBody) and its connection
  // closed, rather than left waiting for room: the budget runs out under an attack (clients
  // trickling large bodies until their deadline) or a burst far beyond the load it was sized
  // for; waiting would help little against the first, and a waiting client learns nothing
  // until its body deadline closes the connection, while a 503 with Retry-After says at once
  // that nothing was done and when to try again. The default, 256 MiB, takes 25 bodies of
  // the default largest size at once, matches the answer budget, and is far above what a
  // team's clients send (bodies of a few KiB; up to a few MiB when re-encrypting). Below
  // max_body_bytes, the largest bodies are always refused. While max_connections_per_address
  // caps connections, the bodies from one address may hold at most a share of the budget (a
  // quarter, never less than one largest body: address_share_bytes() in body_budget.h says
  // why); one over its address's share is refused the same way. Without that cap (behind a
  // proxy, where every connection comes from it) there is no share.
  std::size_t body_budget_bytes = 256 * 1024 * 1024;
  std::chrono::milliseconds header_time{std::chrono::seconds(10)};
  std::chrono::milliseconds body_time{std::chrono::seconds(60)};
  std::chrono::milliseconds write_time{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_time{std::chrono::seconds(5)};
  std::chrono::milliseconds stop_grace{600};
  RefusalHandler refuse;  // unset: short plain-text answers
};

// Thread use: bind/adopt once, run() on one thread (it becomes the event loop), stop(),
// address(), listener(), open_connections(), body_bytes_reserved() and body_addresses_holding()
// from any thread.
class Server {
 public:
  // Binds host:port (port 0: the system picks one) and listens. Fails with a sentence.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> bind(
      const std::string& host, int port, Handler handler, Settings settings);
  // Serves on a listening socket that already exists (one handed over by the process that
  // restarted into this one); the server owns it from now on.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> adopt(int listener_fd,
                                                                                 Handler handler,
                                                                                 Settings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address actually bound: "127.0.0.1:41234", "[::1]:8787".
  [[nodiscard]] std::string address() const;
  [[nodiscard]] int port() const;
  // The listening socket (for handing it over), -1 once stopped.
  [[nodiscard]] int listener() const;
  [[nodiscard]] std::size_t open_connections() const;
  // Request body bytes reserved from Settings::body_budget_bytes right now.
  [[nodiscard]] std::size_t body_bytes_reserved() const;
  // Client addresses holding part of it right now, counted against their share (none while
  // connections are not capped per address).
  [[nodiscard]] std::size_t body_addresses_holding() const;

  // Serves until stop() and until the connections have finished. Blocks the calling thread.
  void run();
  // Graceful; safe from any thread, also before run() (run() then returns at once).
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lockwell::http
