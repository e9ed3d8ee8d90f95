#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lockwell::relay_server {

// The reply body for value: the same bytes as value.dump(-1, ' ', false,
// error_handler_t::replace), written into one buffer sized up front. A value list of a few
// megabytes of base64 is copied string by string rather than escaped byte by byte; strings with
// control characters, quotes, backslashes or non-ASCII bytes go through the library's escaping.
[[nodiscard]] std::string json_text(const nlohmann::json& value);

// Appends text as a JSON string to out, quoted and escaped exactly as json_text writes it
// (invalid UTF-8 replaced by U+FFFD), for replies written without building a tree first.
void append_json_string(std::string_view text, std::string& out);

}  // namespace lockwell::relay_server
