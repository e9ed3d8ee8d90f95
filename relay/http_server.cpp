#include "relay/http_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "relay/json_text.h"
#include "relay/limits.h"
#include "relay/log.h"

namespace lockwell::relay_server {

namespace {
constexpr std::size_t kWorkerThreads = 16;
}

struct HttpServer::Impl {
  std::string host;
  int port = 0;
  httplib::Server server;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const Service& service,
                                                                         MailQueue& mail,
                                                                         const std::string& host,
                                                                         int port) {
  auto impl = std::make_unique<Impl>();
  impl->host = host;
  impl->port = port;
  httplib::Server& server = impl->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_keep_alive_max_count(10'000);
  // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add
  // 40 ms to every keep-alive answer.
  server.set_tcp_nodelay(true);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);

  const Service* svc = &service;
  MailQueue* queue = &mail;
  auto handler = [svc, queue](const httplib::Request& req, httplib::Response& res) {
    const auto start = std::chrono::steady_clock::now();
    Reply reply = svc->handle(RequestView{req.method, req.target,
                                          req.get_header_value("Authorization"), req.body});
    res.status = reply.status;
    if (!reply.html.empty()) {
      // The invitation page: its address holds a token, so it is neither cached nor passed on
      // as a referrer, and it may load nothing but its own inline style.
      res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(reply.html, "text/html; charset=utf-8");
    } else {
      // Names and emails are checked UTF-8, but a refusal may quote a decoder's view of a
      // byte; replacing invalid sequences keeps the answer valid JSON whatever arrived.
      res.body = json_text(reply.body);
      res.set_header("Content-Type", "application/json; charset=utf-8");
    }
    queue->post(std::move(reply.mail));
    if (log_enabled(LogLevel::kInfo)) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      char duration[32];
      std::snprintf(duration, sizeof duration, "%.3fms", static_cast<double>(micros) / 1000.0);
      log_line(LogLevel::kInfo, req.method + " " + std::string(reply.route) + " " +
                                    std::to_string(reply.status) + " " + duration);
    }
  };
  // Routing happens in the service on the raw target, so that an escaped "/" in a value's name
  // stays inside its path segment. httplib matches its patterns against the decoded path, and
  // "." matches no line break there: a name holding an escaped CR or LF would never arrive.
  const char* kAny = "[\\s\\S]*";
  server.Get(kAny, handler);
  server.Post(kAny, handler);
  server.Put(kAny, handler);
  server.Patch(kAny, handler);
  server.Delete(kAny, handler);
  // Answers httplib produced itself (body over the limit, unknown method, malformed request)
  // still get the JSON refusal shape.
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string code = "bad_request";
    std::string message = "The relay could not read this request.";
    if (res.status == 413) {
      code = "body_too_large";
      message = "A request body can be at most 10 MiB.";
    } else if (res.status == 404) {
      code = "not_found";
      message = "No such endpoint.";
    } else if (res.status == 405) {
      code = "method_not_allowed";
      message = "This endpoint does not accept that method.";
    }
    res.set_content(nlohmann::json{{"error", code}, {"message", message}}.dump(),
                    "application/json; charset=utf-8");
    log_line(LogLevel::kInfo, req.method + " - " + std::to_string(res.status));
  });

  if (port == 0) {
    const int bound = server.bind_to_any_port(host);
    if (bound <= 0) return std::unexpected("cannot listen on " + host + ": no free port");
    impl->port = bound;
  } else if (!server.bind_to_port(host, port)) {
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) +
                           " (address in use or not available)");
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const {
  const bool v6 = impl_->host.find(':') != std::string::npos;
  return (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" + std::to_string(impl_->port);
}

void HttpServer::run() { impl_->server.listen_after_bind(); }

void HttpServer::stop() {
  // httplib ignores stop() until its accept loop runs; wait for it so an early signal is not
  // lost.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  impl_->server.stop();
}

}  // namespace lockwell::relay_server
