#include "relay/http_server.h"

#include <chrono>
#include <cstdio>

#include "http/server.h"
#include "relay/log.h"
#include "relay/routes/json_text.h"
#include "relay/storage/limits.h"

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
  log_line(LogLevel::kInfo,
           shown + " " + std::string(route) + " " + std::to_string(status) + " " + duration);
}

constexpr std::string_view kJson = "application/json; charset=utf-8";

http::Response json_refusal(int status, std::string_view code, std::string_view message) {
  return {
      status, std::string(kJson), {}, nlohmann::json{{"error", code}, {"message", message}}.dump()};
}

// A large answer that the relay has no room to hold until its client reads it (see
// http::Settings::answer_budget_bytes): only reads are refused so, and they change nothing.
http::Response no_room_for_answer() {
  http::Response response = json_refusal(503, "busy",
                                         "The relay holds too many large answers that their "
                                         "clients have not read yet; try again in a few seconds.");
  response.headers = {{"Retry-After", std::to_string(http::kNoRoomRetrySeconds)}};
  return response;
}

// The answers the server gives without asking the service, in the service's refusal shape.
http::Response refusal(http::Refusal refusal, std::string_view method, Metrics* metrics) {
  http::Response response;
  switch (refusal) {
    case http::Refusal::kBusy:
      // No request was read: nothing to log or count.
      return json_refusal(503, "busy", "The relay has too many open connections.");
    case http::Refusal::kBodyTooLarge:
      response = json_refusal(413, "body_too_large", "A request body can be at most 10 MiB.");
      break;
    case http::Refusal::kNoRoomForBody:
      response = json_refusal(503, "busy",
                              "The relay is receiving too many request bodies at once. Nothing "
                              "was changed; try again in a few seconds.");
      response.headers = {{"Retry-After", std::to_string(http::kNoRoomRetrySeconds)}};
      break;
    case http::Refusal::kBadRequest:
      response = json_refusal(400, "bad_request", "The relay could not read this request.");
      break;
    case http::Refusal::kNotImplemented:
      response = json_refusal(501, "not_implemented",
                              "The relay reads request bodies sent plain or chunked, no other "
                              "transfer coding.");
      break;
    case http::Refusal::kNoRoomForAnswer:
      response = no_room_for_answer();
      break;
    case http::Refusal::kServerError:
      log_line(LogLevel::kError, "a request failed with an exception");
      response = json_refusal(500, "internal_error", "The relay failed to answer this request.");
      break;
  }
  if (metrics != nullptr) metrics->record(method, "-", response.status, 0, false);
  log_answer(method, "-", response.status, Clock::now());
  return response;
}

// Runs on the server's worker threads.
http::Response handle(const Service& service, MailQueue& mail, Metrics* metrics,
                      http::Request& request) {
  const auto start = Clock::now();
  Reply reply = service.handle(
      RequestView{request.method, request.target, request.header("Authorization"), request.body});
  http::Response response;
  response.status = reply.status;
  if (!reply.html.empty()) {
    // The invitation page: its address holds a token, so it is neither cached nor passed on
    // as a referrer, and it may load nothing but its own inline style.
    response.headers = {
        {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"}};
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(reply.html);
  } else {
    // Names and emails are checked UTF-8, but a refusal may quote a decoder's view of a
    // byte; replacing invalid sequences keeps the answer valid JSON whatever arrived.
    response.content_type = kJson;
    response.body = reply.text.empty() ? json_text(reply.body) : std::move(reply.text);
  }
  mail.post(std::move(reply.mail));
  // Asked here, so that the refusal is logged and counted under its route.
  const bool database_error = is_database_error(reply);
  if (!request.reserve_answer(response.body.size())) response = no_room_for_answer();
  if (metrics != nullptr) {
    metrics->record(request.method, reply.route, response.status,
                    std::chrono::duration<double>(Clock::now() - start).count(),
                    response.status == reply.status && database_error);
  }
  log_answer(request.method, reply.route, response.status, start);
  return response;
}

}  // namespace

HttpServer::HttpServer(std::unique_ptr<http::Server> server) : server_(std::move(server)) {}
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const Service& service,
                                                                         MailQueue& mail,
                                                                         const std::string& host,
                                                                         int port,
                                                                         HttpSettings settings) {
  Metrics* metrics = settings.metrics;
  http::Settings serving;
  serving.max_connections = settings.max_connections;
  serving.max_connections_per_address = settings.max_connections_per_address;
  serving.workers = settings.workers;
  serving.answer_budget_bytes = settings.answer_budget_bytes;
  serving.body_budget_bytes = settings.body_budget_bytes;
  serving.max_body_bytes = kMaxBodyBytes;
  serving.refuse = [metrics](http::Refusal kind, std::string_view method) {
    return refusal(kind, method, metrics);
  };
  serving.trusted_proxies = std::move(settings.trusted_proxies);
  // One line per connection refused by a cap or a budget or cut off at a deadline, naming the
  // client: the only lines with an address in them, since they are the ones an operator acts on
  // (a firewall rule, a proxy's limits).
  serving.on_event = [settings = serving](const http::ConnectionEvent& event) {
    if (log_enabled(LogLevel::kWarn)) log_line(LogLevel::kWarn, http::describe(event, settings));
  };
  auto server = http::Server::bind(
      host, port,
      [&service, &mail, metrics](http::Request& request) {
        return handle(service, mail, metrics, request);
      },
      std::move(serving));
  if (!server) return std::unexpected(server.error());
  if (metrics != nullptr) {
    metrics->set_open_connections([raw = server->get()] { return raw->open_connections(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*server)));
}

std::string HttpServer::address() const { return server_->address(); }
void HttpServer::run() { server_->run(); }
void HttpServer::stop() { server_->stop(); }

MetricsServer::MetricsServer(std::unique_ptr<http::Server> server) : server_(std::move(server)) {}
MetricsServer::~MetricsServer() = default;

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::bind(
    const Metrics& metrics, const std::string& host, int port) {
  http::Settings serving;
  serving.max_connections = 32;
  serving.workers = 1;
  serving.max_body_bytes = 64 * 1024;
  auto server = http::Server::bind(
      host, port,
      [&metrics](http::Request& request) {
        http::Response response;
        response.close = true;  // nothing idles here, so a stop is immediate
        if (request.target != "/metrics") {
          response.status = 404;
          response.content_type = "text/plain; charset=utf-8";
          response.body = "Not found: this address serves GET /metrics only.\n";
        } else if (request.method != "GET" && request.method != "HEAD") {
          response.status = 405;
          response.content_type = "text/plain; charset=utf-8";
          response.headers = {{"Allow", "GET, HEAD"}};
          response.body = "GET /metrics only.\n";
        } else {
          response.content_type = "text/plain; version=0.0.4; charset=utf-8";
          response.body = metrics.render();
        }
        return response;
      },
      std::move(serving));
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(*server)));
}

std::string MetricsServer::address() const { return server_->address(); }
void MetricsServer::run() { server_->run(); }
void MetricsServer::stop() { server_->stop(); }

}  // namespace lockwell::relay_server
