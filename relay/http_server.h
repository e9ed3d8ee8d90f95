#pragma once

#include <expected>
#include <memory>
#include <string>

#include "relay/mail.h"
#include "relay/metrics.h"
#include "relay/service.h"

namespace lockwell::relay_server {

struct HttpSettings {
  std::size_t max_connections = 256;  // open at once; one more is answered 503 `busy`
  Metrics* metrics = nullptr;         // counts every answer when set; outlives the server
};

// The HTTP front of the service: cpp-httplib on one address over the connection handling of
// http_connections.h, every request handed to Service::handle and logged (method, route
// pattern, status, duration: never a path with ids, a header or a body). A body announced over
// the limit is refused with 413 before any of it is read. The mail a reply calls for is posted
// to the mail queue once the answer is ready.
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
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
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
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lockwell::relay_server
