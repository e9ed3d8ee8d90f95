#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lockwell::shell {

// The local file paths in a text/uri-list (RFC 2483: one URI per line, CRLF or LF, lines
// starting with '#' are comments). Only file: URIs naming this machine count; anything else
// (http:, another host, malformed escapes) is skipped.
[[nodiscard]] std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace lockwell::shell
