#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lockwell::update {

// The parts of an absolute URL that the updater looks at.
struct ParsedUrl {
  std::string scheme;  // lower case, e.g. "https"
  std::string host;    // may be empty for schemes without one
};

// Parses an absolute URL (RFC 3986, as libcurl reads it; any scheme). Fails with the parser's
// description, e.g. "Bad scheme" or "No host part in the URL".
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

}  // namespace lockwell::update
