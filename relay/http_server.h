#pragma once

#include <expected>
#include <memory>
#include <string>

#include "relay/mail.h"
#include "relay/service.h"

namespace lockwell::relay_server {

// The HTTP front of the service: cpp-httplib on one address, a pool of worker threads, every
// request handed to Service::handle and logged (time, method, route pattern, status,
// duration). Bodies over the limit are refused before they are read. The mail a reply calls for
// is posted to the mail queue once the answer is ready.
class HttpServer {
 public:
  // Binds host:port (port 0: the system picks one). Fails with a sentence.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
      const Service& service, MailQueue& mail, const std::string& host, int port);
  ~HttpServer();

  // The address actually bound, e.g. "127.0.0.1:41234" ("[::1]:8787" for IPv6).
  std::string address() const;
  // Serves until stop() is called. Blocks the calling thread.
  void run();
  // Safe to call from any thread, also before run().
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lockwell::relay_server
