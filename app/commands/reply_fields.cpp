#include "app/commands/reply_fields.h"

namespace lockwell::commands {

const nlohmann::ordered_json& member_of(const nlohmann::ordered_json& object,
                                        std::string_view key) {
  static const nlohmann::ordered_json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const std::string& text_of(const nlohmann::ordered_json& value) {
  static const std::string kEmpty;
  return value.is_string() ? value.get_ref<const std::string&>() : kEmpty;
}

}  // namespace lockwell::commands
