#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lockwell::commands {

// Reading relay replies, whose shape the commands check as they go: a reply that is not an
// object, or that lacks the member, reads as null; a member that is not a string reads as the
// empty text. Both return references into the reply (or to a shared constant), no copies.
[[nodiscard]] const nlohmann::ordered_json& member_of(const nlohmann::ordered_json& object,
                                                      std::string_view key);
[[nodiscard]] const std::string& text_of(const nlohmann::ordered_json& value);

// Whether a reply to GET /projects/{id}/keys can be used for its content: "keys" a list and
// "encryption_version" present. A reply this Mac could not read (over the client's size limit,
// it arrives as {"message": ...}) or a truncated one is not a project without values: the
// commands that need the values fail with kUnreadableValueList instead of acting on nothing.
inline constexpr std::string_view kUnreadableValueList =
    "The relay's list of this project's values could not be read: it is larger than this Mac "
    "accepts (10 MiB) or incomplete. Nothing was changed.";
[[nodiscard]] std::expected<void, std::string> check_value_list(
    const nlohmann::ordered_json& reply);

}  // namespace lockwell::commands
