#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lockwell::relay_server {

// The reply body for value: the same bytes as value.dump(-1, ' ', false,
// error_handler_t::replace), written into one buffer sized up front. A value list of a few
// megabytes of base64 is copied string by string rather than escaped byte by byte; strings with
// control characters, quotes, backslashes or non-ASCII bytes go through the library's escaping.
[[nodiscard]] std::string json_text(const nlohmann::json& value);

}  // namespace lockwell::relay_server
