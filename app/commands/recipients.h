#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/identity.h"

namespace lockwell::commands {

// The recipient set of a project: the "public_key" of every entry of the relay's member
// list, parsed and stably sorted in Recipient order, duplicates kept. All or nothing: fails with
// "Malformed member list from the relay." when members is not an array, "A project member has
// no public key; refusing to encrypt an incomplete set." for a member without a string
// "public_key", and the core's invalid-recipient message for a key that does not parse.
[[nodiscard]] std::expected<std::vector<core::Recipient>, std::string> recipients_of(
    const nlohmann::json& members);

// The same for a member list kept in member order.
[[nodiscard]] std::expected<std::vector<core::Recipient>, std::string> recipients_of(
    const nlohmann::ordered_json& members);

}  // namespace lockwell::commands
