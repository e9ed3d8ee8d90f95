#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lockwell::commands {

// Reading relay replies, whose shape the commands check as they go: a reply that is not an
// object, or that lacks the member, reads as null; a member that is not a string reads as the
// empty text. Both return references into the reply (or to a shared constant), no copies.
[[nodiscard]] const nlohmann::ordered_json& member_of(const nlohmann::ordered_json& object,
                                                      std::string_view key);
[[nodiscard]] const std::string& text_of(const nlohmann::ordered_json& value);

}  // namespace lockwell::commands
