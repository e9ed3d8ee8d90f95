#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "relay/mail/mail.h"
#include "relay/metrics.h"
#include "relay/service.h"

namespace lockwell::http {
class Server;
}

namespace lockwell::relay_server {

struct HttpSettings {
  std::size_t max_connections = 10'000;          // open at once; one more is answered 503 `busy`
  std::size_t max_connections_per_address = 64;  // open at once from one IP address; 0: no cap
  std::size_t workers = 10;                      // requests handled at once (database work)
  // Large answers waiting for slow readers, and by one address a quarter of it while
  // connections are capped per address; a large answer that does not fit is answered 503
  // `busy` with Retry-After instead (http::Settings::answer_budget_bytes).
  std::size_t answer_budget_bytes = 256 * 1024 * 1024;
  // Request bodies held at once (being received, or waiting for a worker), and by one address
  // a quarter of it while connections are capped per address; one that does not fit is
  // answered 503 `busy` with Retry-After (http::Settings::body_budget_bytes).
  std::size_t body_budget_bytes = 256 * 1024 * 1024;
  Metrics* metrics = nullptr;  // counts every answer when set; outlives the server
  // Reverse proxies (IP addresses) whose X-Forwarded-For names the client in the log lines about
  // connections; bind() fails on one that is not an IP address.
  std::vector<std::string> trusted_proxies;
};

// The HTTP front of the service, on the event-driven server of http/server.h: one event-loop
// thread holds every connection, Service::handle runs on `workers` threads. Every request is
// logged (method, route pattern, status, duration: never a path with ids, a header or a body).
// Every connection refused by a cap or a budget, and every one cut off at a deadline, is logged
// (warn) with the client's address. The service sees the raw request target (in origin form). A
// body announced over the limit is refused with 413
// before any of it is read; one that does not fit in the body budget, with 503 `busy` and
// Retry-After, also before any of it is read. The mail a reply calls for is posted to the mail
// queue once the answer is ready. Deadlines: headers within 10 s of the first byte, the body within
// 60 s, an answer taken within 30 s, an idle keep-alive connection closed after 5 s; a stop gives
// answers 0.6 s to go out.
class HttpServer {
 public:
  // Binds host:port (port 0: the system picks one). Fails with a sentence.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
      const Service& service, MailQueue& mail, const std::string& host, int port,
      HttpSettings settings = {});
  ~HttpServer();

  // The address actually bound, e.g. "127.0.0.1:41234" ("[::1]:8787" for IPv6).
  std::string address() const;
  // Serves until stop() is called and the connections have finished. Blocks the calling thread.
  void run();
  // Graceful: stops accepting, drops idle connections and requests still arriving, lets the
  // requests being handled answer. Safe to call from any thread, also before run().
  void stop();

 private:
  explicit HttpServer(std::unique_ptr<http::Server> server);
  std::unique_ptr<http::Server> server_;
};

// `GET /metrics` on an address of its own, so that it can stay off the public one.
class MetricsServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<MetricsServer>, std::string> bind(
      const Metrics& metrics, const std::string& host, int port);
  ~MetricsServer();
  std::string address() const;
  void run();
  void stop();

 private:
  explicit MetricsServer(std::unique_ptr<http::Server> server);
  std::unique_ptr<http::Server> server_;
};

}  // namespace lockwell::relay_server
