/*
 * Builds relay URL paths from project ids and value names, percent-encoding each inserted value so
 * it stays a single path segment.
 */
#include "app/relay/path.h"

namespace lockwell::relay_client {

std::string encode_path_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves the worst case, three output bytes for each input byte.
  out.reserve(value.size() * 3);
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one. "/" is byte 0x2F, giving '2' then 'F', so
      // it becomes "%2F".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string project_path(std::string_view project_id) {
  return "/projects/" + encode_path_value(project_id);
}

std::string key_path(std::string_view project_id, std::string_view name) {
  return project_path(project_id) + "/keys/" + encode_path_value(name);
}

}  // namespace lockwell::relay_client
