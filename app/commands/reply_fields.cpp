/*
 * Null-tolerant readers for relay replies, and the shape check a value-list reply must pass.
 */
#include "app/commands/reply_fields.h"

namespace lockwell::commands {

const nlohmann::ordered_json& member_of(const nlohmann::ordered_json& object,
                                        std::string_view key) {
  // Static, so the returned reference stays valid after the call.
  static const nlohmann::ordered_json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const std::string& text_of(const nlohmann::ordered_json& value) {
  static const std::string kEmpty;
  return value.is_string() ? value.get_ref<const std::string&>() : kEmpty;
}

std::expected<void, std::string> check_value_list(const nlohmann::ordered_json& reply) {
  // contains() accepts a null "encryption_version"; only a missing one fails.
  if (!member_of(reply, "keys").is_array() || !reply.contains("encryption_version")) {
    return std::unexpected(std::string(kUnreadableValueList));
  }
  return {};
}

}  // namespace lockwell::commands
