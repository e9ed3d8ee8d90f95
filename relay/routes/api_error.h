#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lockwell::relay_server {

// A refusal as the client sees it: an HTTP status and the body {"error": code, "message": text}.
// The message is a finished sentence; it never holds a token, a ciphertext or an email address.
// A few refusals carry more members for the client to act on (`details`, an object or null).
struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
  nlohmann::json details = nullptr;
};

inline ApiError bad_request(std::string message) {
  return {400, "bad_request", std::move(message)};
}
inline ApiError unauthorized() {
  return {401, "unauthorized", "This relay does not recognise your access token."};
}
inline ApiError not_found(std::string message) { return {404, "not_found", std::move(message)}; }
inline ApiError project_not_found() { return not_found("No such project."); }
// A write that kept conflicting with concurrent writes (several relays on one database) after
// every retry; 503, nothing was changed.
inline constexpr std::string_view kWriteConflict = "write_conflict";

inline ApiError storage_failure() {
  return {500, "storage_error", "The relay's database failed. Nothing was changed."};
}

}  // namespace lockwell::relay_server
