#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "relay/routes/api_error.h"

namespace lockwell::relay_server {

// A request target ("/projects/a%2Fb/keys?x=1") split into percent-decoded path segments and
// query parameters. Decoding happens per segment, after splitting, so an encoded "/" stays
// inside its segment. "+" is kept as a plus sign (clients encode a blank as %20).
struct Target {
  std::vector<std::string> segments;         // "/a/b" gives {"a", "b"}; "/" gives {""}
  std::map<std::string, std::string> query;  // the first occurrence of a name wins
};

// Fails with "bad_request" for a target that does not start with "/" or holds a "%" not
// followed by two hexadecimal digits.
[[nodiscard]] std::expected<Target, ApiError> parse_target(std::string_view raw);

// Decodes %XX escapes; nullopt-like failure for a malformed escape.
[[nodiscard]] std::expected<std::string, ApiError> percent_decode(std::string_view text);

}  // namespace lockwell::relay_server
