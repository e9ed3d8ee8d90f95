#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "relay/api_error.h"

namespace lockwell::relay_server {

// The request bodies of every endpoint, parsed from outside input. Each parser checks JSON
// syntax, member presence and JSON types ("bad_request" with a sentence naming the member) and
// the shape rules that need no database (trimming, "@" in an email, a parsable public key).
// Pure functions; safe on any thread.

struct RegisterBody {
  std::string email;       // trimmed, case kept
  std::string public_key;  // canonical age recipient text
};
[[nodiscard]] std::expected<RegisterBody, ApiError> parse_register_body(std::string_view body);

struct CreateProjectBody {
  std::string name;  // trimmed, not empty
};
[[nodiscard]] std::expected<CreateProjectBody, ApiError> parse_create_project_body(
    std::string_view body);

struct PutValueBody {
  std::string ciphertext;  // unchecked text; the service checks it against the member count
};
[[nodiscard]] std::expected<PutValueBody, ApiError> parse_put_value_body(std::string_view body);

// A membership change: the new member (adding only), the version the client read, and the
// re-encryption map from value name to ciphertext.
struct ReencryptionBody {
  std::optional<std::string> person_id;
  std::int64_t expected_version = 0;
  std::map<std::string, std::string> keys;
};
[[nodiscard]] std::expected<ReencryptionBody, ApiError> parse_add_member_body(
    std::string_view body);
[[nodiscard]] std::expected<ReencryptionBody, ApiError> parse_remove_member_body(
    std::string_view body);

// DELETE bodies carry {} (an empty body is taken as {}). Members are ignored.
[[nodiscard]] std::expected<void, ApiError> parse_empty_body(std::string_view body);

}  // namespace lockwell::relay_server
