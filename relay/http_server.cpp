#include "relay/http_server.h"

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "relay/http_connections.h"
#include "relay/json_text.h"
#include "relay/limits.h"
#include "relay/log.h"

namespace lockwell::relay_server {

namespace {

using Clock = std::chrono::steady_clock;

bool is_database_error(const Reply& reply) {
  if (reply.status < 500 || !reply.body.is_object()) return false;
  const auto code = reply.body.find("error");
  if (code == reply.body.end() || !code->is_string()) return false;
  const std::string& text = code->get_ref<const std::string&>();
  return text == "storage_error" || text == "database_unavailable" || text == "busy" ||
         text == "write_conflict";
}

// One line per answer: method, route pattern, status, duration. Never the path (it holds ids
// and names), a header or a body.
void log_answer(std::string_view method, std::string_view route, int status,
                Clock::time_point start) {
  if (!log_enabled(LogLevel::kInfo)) return;
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3fms", static_cast<double>(micros) / 1000.0);
  // The method is outside input: anything but letters is left out of the log.
  std::string shown;
  for (char c : method.substr(0, 16)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) shown += c;
  }
  log_line(LogLevel::kInfo, shown + " " + std::string(route) + " " + std::to_string(status) +
                                " " + duration);
}

void json_refusal(httplib::Response& res, int status, std::string_view code,
                  std::string_view message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", code}, {"message", message}}.dump(),
                  "application/json; charset=utf-8");
}

// A body announced over the limit is refused from its headers, before any of it is read, and
// the connection closes after the answer (the unread body would otherwise be taken for the
// next request).
bool refuse_oversized(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Content-Length")) return false;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  const bool too_large = error == std::errc::result_out_of_range ||
                         (error == std::errc() && length > kMaxBodyBytes);
  if (!too_large) return false;
  json_refusal(res, 413, "body_too_large", "A request body can be at most 10 MiB.");
  res.set_header("Connection", "close");
  RelayHttpServer::close_after_answer();
  return true;
}

}  // namespace

namespace {
// Binds the server's socket: port 0 asks the system for a free one. Answers the bound port.
std::expected<int, std::string> bind_listener(httplib::Server& server, const std::string& host,
                                              int port) {
  if (port == 0) {
    const int bound = server.bind_to_any_port(host);
    if (bound <= 0) return std::unexpected("cannot listen on " + host + ": no free port");
    return bound;
  }
  if (!server.bind_to_port(host, port)) {
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) +
                           " (address in use or not available)");
  }
  return port;
}
}  // namespace

struct HttpServer::Impl {
  Impl(std::size_t max_connections) : server(max_connections, kMaxBodyBytes) {}
  std::string host;
  int port = 0;
  RelayHttpServer server;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const Service& service,
                                                                         MailQueue& mail,
                                                                         const std::string& host,
                                                                         int port,
                                                                         HttpSettings settings) {
  auto impl = std::make_unique<Impl>(settings.max_connections);
  impl->host = host;
  impl->port = port;
  RelayHttpServer& server = impl->server;
  // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add
  // 40 ms to every keep-alive answer.
  server.set_tcp_nodelay(true);
  Metrics* metrics = settings.metrics;
  if (metrics != nullptr) {
    metrics->set_open_connections([&server] { return server.open_connections(); });
  }

  server.set_pre_routing_handler([metrics](const httplib::Request& req, httplib::Response& res) {
    RelayHttpServer::headers_read();
    if (!refuse_oversized(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    if (metrics != nullptr) metrics->record(req.method, "-", 413, 0, false);
    log_answer(req.method, "-", 413, Clock::now());
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" before sending a body learns of the refusal first.
  server.set_expect_100_continue_handler(
      [metrics](const httplib::Request& req, httplib::Response& res) {
        if (!refuse_oversized(req, res)) return 100;
        if (metrics != nullptr) metrics->record(req.method, "-", 413, 0, false);
        log_answer(req.method, "-", 413, Clock::now());
        return 413;
      });

  const Service* svc = &service;
  MailQueue* queue = &mail;
  auto handler = [svc, queue, metrics](const httplib::Request& req, httplib::Response& res) {
    const auto start = Clock::now();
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
      res.body = reply.text.empty() ? json_text(reply.body) : std::move(reply.text);
      res.set_header("Content-Type", "application/json; charset=utf-8");
    }
    queue->post(std::move(reply.mail));
    if (metrics != nullptr) {
      metrics->record(req.method, reply.route, reply.status,
                      std::chrono::duration<double>(Clock::now() - start).count(),
                      is_database_error(reply));
    }
    log_answer(req.method, reply.route, reply.status, start);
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
  server.Options(kAny, handler);  // the service answers 405 on a known path
  // Answers httplib produced itself (body over the limit, unknown method, malformed request)
  // still get the JSON refusal shape.
  server.set_error_handler([metrics](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    // httplib gave up on the request part way: what follows on the connection is not a request.
    RelayHttpServer::close_after_answer();
    if (res.status == 413) {
      json_refusal(res, 413, "body_too_large", "A request body can be at most 10 MiB.");
    } else if (res.status == 404) {
      json_refusal(res, 404, "not_found", "No such endpoint.");
    } else if (res.status == 405) {
      json_refusal(res, 405, "method_not_allowed", "This endpoint does not accept that method.");
    } else {
      json_refusal(res, res.status, "bad_request", "The relay could not read this request.");
    }
    if (metrics != nullptr) metrics->record(req.method, "-", res.status, 0, false);
    log_answer(req.method, "-", res.status, Clock::now());
  });

  const auto bound = bind_listener(server, host, port);
  if (!bound) return std::unexpected(bound.error());
  impl->port = *bound;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

namespace {
std::string address_of(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
}  // namespace

std::string HttpServer::address() const { return address_of(impl_->host, impl_->port); }

void HttpServer::run() { impl_->server.listen_after_bind(); }

void HttpServer::stop() {
  // httplib ignores stop() until its accept loop runs; wait for it so an early signal is not
  // lost.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  impl_->server.stop_gracefully();
}

struct MetricsServer::Impl {
  std::string host;
  int port = 0;
  httplib::Server server;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsServer::~MetricsServer() = default;

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::bind(
    const Metrics& metrics, const std::string& host, int port) {
  auto impl = std::make_unique<Impl>();
  impl->host = host;
  impl->port = port;
  httplib::Server& server = impl->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_max_count(1);  // nothing idles on it, so a stop is immediate
  server.Get("/metrics", [&metrics](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics.render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  const auto bound = bind_listener(server, host, port);
  if (!bound) return std::unexpected(bound.error());
  impl->port = *bound;
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

std::string MetricsServer::address() const { return address_of(impl_->host, impl_->port); }
void MetricsServer::run() { impl_->server.listen_after_bind(); }
void MetricsServer::stop() {
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  impl_->server.stop();
}

}  // namespace lockwell::relay_server
