/*
 * Builds the http::Settings for lockwell serve from the limits in serve_http.h, and decodes
 * request paths for routing. The refuse callback maps each refusal kind the server reports to a
 * status and a plain-text body. decoded_path drops the query and decodes percent escapes, before
 * serve.cpp compares the path with /ipc/ and the asset table.
 */
#include "app/serve/serve_http.h"

namespace lockwell::shell {

http::Settings serve_http_settings() {
  http::Settings settings;
  settings.max_connections = kMaxConnections;
  settings.max_connections_per_address = 0;  // every client is on this machine
  settings.workers = kWorkers;
  settings.max_body_bytes = kMaxArgumentsBytes;
  settings.header_time = kRequestSeconds;
  settings.body_time = kRequestSeconds;
  settings.write_time = kWriteSeconds;
  settings.idle_time = kIdleSeconds;
  settings.answer_budget_bytes = 64 * 1024 * 1024;
  settings.refuse = [](http::Refusal refusal, std::string_view) {
    http::Response response;
    response.content_type = "text/plain; charset=utf-8";
    switch (refusal) {
      case http::Refusal::kBusy:
        response.status = 503;
        // A busy refusal is a bare 503 with no body and no content type.
        response.content_type.clear();
        break;
      case http::Refusal::kBadRequest:
        response.status = 400;
        response.body = "Bad Request";
        break;
      case http::Refusal::kBodyTooLarge:
        response.status = 413;
        response.body = "Payload Too Large";
        break;
      case http::Refusal::kNotImplemented:
        response.status = 501;
        response.body = "Not Implemented";
        break;
      case http::Refusal::kNoRoomForBody:
      case http::Refusal::kNoRoomForAnswer:
        response.status = 503;
        // The Retry-After header gives the client http::kNoRoomRetrySeconds as the time to wait
        // before retrying.
        response.headers = {{"Retry-After", std::to_string(http::kNoRoomRetrySeconds)}};
        response.body = "Service Unavailable";
        break;
      case http::Refusal::kServerError:
        response.status = 500;
        response.body = "Internal Server Error";
        break;
    }
    return response;
  };
  return settings;
}

std::string decoded_path(std::string_view target) {
  // The query is cut before decoding, so an escaped %3F stays part of the path; "/app.js?v=1"
  // becomes "/app.js".
  target = target.substr(0, target.find('?'));
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  path.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    // A % needs two hex digits after it. "%zz" or a trailing "%4" is copied unchanged.
    if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 &&
        hex(target[i + 2]) >= 0) {
      // For example, "%3A" gives 3*16+10 = 58, a colon, so "/ipc/host%3Aclipboard_write" routes as
      // host:clipboard_write.
      path += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
      i += 2;
    } else {
      path += target[i];
    }
  }
  return path;
}

}  // namespace lockwell::shell
