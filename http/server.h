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
// - Answers waiting for slow readers are bounded: a large answer is held only when it fits in
//   answer_budget_bytes, and in its address's share of it while connections are capped per
//   address; one that does not fit is not sent, its request is answered 503 with Retry-After
//   instead, and nothing else waits. Small answers are always sent.
// - One line for the owner's log (Settings::on_event) for each connection turned away by the
//   caps or the budgets and each connection cut off at a deadline, naming the client.
// - Requests are read as RFC 9112 says: a request target in absolute form is taken as its path;
//   a header line folded onto the next (obs-fold), a Transfer-Encoding whose last coding is not
//   chunked, chunked applied twice, and Transfer-Encoding in an HTTP/1.0 request are answered
//   400; any transfer coding but chunked, 501.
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
  // The raw request target, still percent-encoded; one sent in absolute form
  // ("http://host/path?query", RFC 9112 3.2.2) arrives as its path and query.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string peer;  // the client's IP address ("127.0.0.1", "::1")
  // Set by the server; see reserve_answer().
  std::function<bool(std::size_t)> answer_room;

  // The first value of a header (name compared case-insensitively); empty when absent.
  [[nodiscard]] std::string_view header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const;
  // Reserves room to hold an answer with a body of `body_bytes` until the client has taken it
  // (Settings::answer_budget_bytes), or returns false when there is none: the handler then
  // answers something small instead, 503 with "Retry-After: kNoRoomRetrySeconds". A handler
  // that does not ask has its answer's room reserved once it returns, and an answer that does
  // not fit replaced by Refusal::kNoRoomForAnswer; asking first lets the handler answer, log
  // and count the refusal as its own. From the handler only; true outside a server.
  [[nodiscard]] bool reserve_answer(std::size_t body_bytes) const {
    return !answer_room || answer_room(body_bytes);
  }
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
  kBadRequest,      // the request could not be parsed (or its headers were too large, or it was
                    // framed in a way RFC 9112 refuses: obs-fold, a faulty Transfer-Encoding)
  kNotImplemented,  // a transfer coding other than chunked (RFC 9112, 6.1): 501
  kBodyTooLarge,    // the body announced or sent passes max_body_bytes
  kBusy,            // a connection beyond a connection cap (no request was read)
  kServerError,     // the handler threw
  // The request bodies being received or waiting for a worker hold so much of
  // body_budget_bytes, or those from this client's address so much of its share, that this
  // one's does not fit; none of it was read. Answer 503 with
  // "Retry-After: kNoRoomRetrySeconds".
  kNoRoomForBody,
  // The handler's answer is large and does not fit in what is left of answer_budget_bytes, or
  // in its client address's share of it; it is dropped. Answer 503 with
  // "Retry-After: kNoRoomRetrySeconds". The connection stays open.
  kNoRoomForAnswer,
};
// How long a client refused kNoRoomForBody or kNoRoomForAnswer is asked to wait: bursts of
// large bodies clear in about a second, and a client that asked at once again would only be
// refused again.
inline constexpr int kNoRoomRetrySeconds = 5;
// Answers whose body is at most this large are always sent and not counted against the answer
// budget (see Settings::answer_budget_bytes).
inline constexpr std::size_t kSmallAnswerBytes = 64 * 1024;

// Runs on a worker thread, several at once: must be thread-safe.
using Handler = std::function<Response(Request&)>;
// Runs on the event-loop thread, or (kNoRoomForAnswer, kServerError) on a worker: must be
// thread-safe and must not block. `method` is empty when no request was read. An answer with a
// status under 400 (a handler written before a refusal was added) is replaced by the server's
// own plain answer to that refusal.
using RefusalHandler = std::function<Response(Refusal, std::string_view method)>;

struct Settings;

// A connection turned away or cut off, for the owner's log.
struct ConnectionEvent {
  enum class Kind {
    kOverConnectionCap,  // one more than max_connections: answered 503 and closed
    kOverAddressCap,     // one more than max_connections_per_address from its address: the same
    kNoRoomForBody,      // Refusal::kNoRoomForBody
    kNoRoomForAnswer,    // Refusal::kNoRoomForAnswer, or the handler's own refusal
    kHeaderDeadline,     // the request line and headers did not arrive within header_time
    kBodyDeadline,       // the body did not arrive within body_time
    kWriteDeadline,      // the client did not take its answer within write_time
  };
  Kind kind;
  // The client's IP address: the socket's peer, or, when the peer is one of
  // Settings::trusted_proxies and the request's headers are in, the last address of its
  // X-Forwarded-For (the one the proxy itself appended).
  std::string client;
  std::size_t bytes = 0;  // kNoRoomForBody, kNoRoomForAnswer: what did not fit
};
// One line of text about `event` (no line break; every part of it is the server's own or a
// parsed IP address), e.g. "closed the connection of 192.0.2.7: its request headers did not
// arrive within 10 s".
[[nodiscard]] std::string describe(const ConnectionEvent& event, const Settings& settings);
// Any thread: must be thread-safe and must not block.
using EventHandler = std::function<void(const ConnectionEvent&)>;

struct Settings {
  std::size_t max_connections = 1024;           // open at once
  std::size_t max_connections_per_address = 0;  // open at once from one IP address; 0: no cap
  std::size_t workers = 4;                      // handler threads
  std::size_t max_header_bytes = 64 * 1024;     // request line and headers
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  // Answers held at once for clients that have not taken them yet, counted from when the
  // handler has built them until they are written. A large answer (over kSmallAnswerBytes) that
  // does not fit in what is left, or, while max_connections_per_address caps connections, in
  // its address's share of it (a quarter, never less than largest_answer_bytes:
  // address_share_bytes() in memory_budget.h says why), is dropped and its request answered 503
  // with Retry-After (Refusal::kNoRoomForAnswer, or the handler's own answer when it asks first
  // through Request::reserve_answer); the connection is served on. Nothing waits for room:
  // clients that ask for large answers and never read them (each holds its connection until
  // write_time) would otherwise stop every other client for as long. Small answers are not
  // counted and always sent, so that a health check or a short list is answered however full
  // the budget is: a connection holds one answer at a time, so they take at most
  // kSmallAnswerBytes per connection, and nearly all go straight into the socket's buffer.
  // Answers to requests that may have changed something (any method but GET and HEAD) are
  // never refused either, since a 503 would tell the client that nothing was done: they are
  // counted, even past the budget, so that large answers after them find less room.
  std::size_t answer_budget_bytes = 256 * 1024 * 1024;
  // The largest answer the handler gives; one address's share of the answer budget is never
  // less, so that every address can always be given one.
  std::size_t largest_answer_bytes = 10 * 1024 * 1024;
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
  // quarter, never less than one largest body: address_share_bytes() in memory_budget.h says
  // why); one over its address's share is refused the same way. Without that cap (behind a
  // proxy, where every connection comes from it) there is no share.
  std::size_t body_budget_bytes = 256 * 1024 * 1024;
  std::chrono::milliseconds header_time{std::chrono::seconds(10)};
  std::chrono::milliseconds body_time{std::chrono::seconds(60)};
  std::chrono::milliseconds write_time{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_time{std::chrono::seconds(5)};
  std::chrono::milliseconds stop_grace{600};
  RefusalHandler refuse;  // unset: short plain-text answers
  // IP addresses of reverse proxies whose X-Forwarded-For names the client in ConnectionEvent
  // (only there: caps and shares still count the socket's peer). bind() fails on one that is
  // not an IP address.
  std::vector<std::string> trusted_proxies;
  EventHandler on_event;  // unset: nothing is told
};

// Thread use: bind/adopt once, run() on one thread (it becomes the event loop), stop(),
// address(), listener(), open_connections(), body_bytes_reserved(), body_addresses_holding()
// and answer_bytes_held() from any thread.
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
  // Answer bytes counted against Settings::answer_budget_bytes right now.
  [[nodiscard]] std::size_t answer_bytes_held() const;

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
