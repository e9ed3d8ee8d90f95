#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lockwell::relay_client {

// One HTTP request. Headers are sent in the given order.
struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty or when the method carries a body
  bool has_body = false;
};

// A received response, whatever its status.
struct HttpResponse {
  long status = 0;
  std::string reason;           // the status line's reason phrase ("Not Found"); may be empty
  std::string body;             // at most max_body bytes
  bool body_too_large = false;  // the server sent more than max_body bytes
};

struct HttpLimits {
  long connect_timeout_ms = 10'000;
  long total_timeout_ms = 60'000;
  // Give up when fewer than low_speed_bytes arrive per second for low_speed_seconds in a row
  // (0: no such limit). For long downloads, where the total time limit must be generous.
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  std::size_t max_body = 10'485'760;
  bool https_only = false;  // refuse to send (and to follow a redirect) anywhere but https
};

// Why no response arrived (name resolution, connection, TLS, time limit, malformed URL).
struct TransportError {
  std::string description;
  // The request could not be assembled (a URL curl cannot parse, a header holding a line break
  // or NUL): nothing was sent. Callers that word this case differently check it.
  bool request_invalid = false;
};

// The process-wide HTTP client: created once on first use (thread-safe), connections reused,
// non-success statuses are ordinary responses. Honours CURL_CA_BUNDLE and SSL_CERT_FILE like
// curl. Safe to call from several threads.
//
// The URL's path is sent exactly as given: dot segments ("/./", "/../") are not removed.
// Only http and https are spoken. GET follows up to five redirects (never to another scheme
// than https when https_only is set); other methods hand a 3xx back as it is, because curl would
// repeat a custom method with its body against whatever the Location names. A body is sent with
// the headers given and no others (no implicit form content type, no "Expect: 100-continue").
class HttpClient {
 public:
  static HttpClient& shared();

  [[nodiscard]] std::expected<HttpResponse, TransportError> send(const HttpRequest& request,
                                                                 const HttpLimits& limits = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

 private:
  HttpClient();
  ~HttpClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;  // set once at construction; lives as long as the process
};

}  // namespace lockwell::relay_client
