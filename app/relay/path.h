#pragma once

#include <string>
#include <string_view>

namespace lockwell::relay_client {

// Percent-encodes a value for a relay path segment or the lookup query, byte by byte over its
// UTF-8 form: ASCII letters, digits and "-", ".", "_", "~" stay (RFC 3986 section 2.3,
// unreserved); every other byte becomes "%" and two upper-case hex digits, so "/" cannot split
// a segment and "+" survives query decoding. Letter case is kept.
[[nodiscard]] std::string encode_path_value(std::string_view value);

// "/projects/" followed by the encoded project id.
[[nodiscard]] std::string project_path(std::string_view project_id);
// project_path followed by "/keys/" and the encoded value name.
[[nodiscard]] std::string key_path(std::string_view project_id, std::string_view name);

}  // namespace lockwell::relay_client
