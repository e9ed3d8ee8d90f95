/*
 * Turns a raw request target into a Target. The path is split on "/" before each segment is
 * percent-decoded, so an encoded slash stays inside its segment. The query after the first "?" is
 * split on "&" and then on the first "=", and both the name and the value are decoded. Any
 * malformed escape stops parsing with a "bad_request" error.
 */
#include "relay/routes/target.h"

namespace lockwell::relay_server {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, ApiError> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The check i + 2 < size makes sure both digits lie inside the text, so a trailing "%4" fails
    // instead of reading past the end.
    const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return std::unexpected(bad_request("The request path holds a malformed %-escape."));
    }
    // For example, "%2F" gives 2 * 16 + 15 = 47, which is "/".
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's ++i then moves past the last one.
    i += 2;
  }
  return out;
}

std::expected<Target, ApiError> parse_target(std::string_view raw) {
  if (!raw.starts_with('/')) {
    return std::unexpected(bad_request("The request path must start with \"/\"."));
  }
  std::string_view path = raw;
  std::string_view query;
  // Only the first "?" splits; any later "?" stays part of the query.
  if (const auto mark = raw.find('?'); mark != std::string_view::npos) {
    path = raw.substr(0, mark);
    query = raw.substr(mark + 1);
  }
  Target target;
  // Dropping the leading slash makes "/" give one empty segment and "/a/" give {"a", ""}.
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    // With no slash left, substr(0, npos) takes the rest as the last segment.
    auto segment = percent_decode(path.substr(0, slash));
    if (!segment) return std::unexpected(segment.error());
    target.segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // An empty query, or the remainder after a trailing "&", adds no parameter.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq));
    if (!name) return std::unexpected(name.error());
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    // emplace leaves an existing name untouched, so the first occurrence wins.
    target.query.emplace(std::move(*name), std::move(*value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return target;
}

}  // namespace lockwell::relay_server
