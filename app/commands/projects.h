#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "core/identity.h"
#include "core/secret.h"

namespace lockwell::commands {

// The relay's project list, unchanged. Relay failures explained.
[[nodiscard]] CommandResult list_projects();
// POST /projects with the trimmed name ("Give the project a name." when nothing is left, before
// any relay request). Relay failures as their message.
[[nodiscard]] CommandResult create_project(std::string_view name);
// {"project", "members", "keys", "encryption_version", "me"}: two relay reads (explained on
// failure), then every value decrypted under the identity cache's lock (held across all
// decryptions, never across a relay request). Fails with the identity cache's texts.
[[nodiscard]] CommandResult project_detail(std::string_view project_id);
// DELETE /projects/{id}. Relay failures explained.
[[nodiscard]] CommandResult delete_project(std::string_view project_id);
// Encrypts value to every member the relay lists and PUTs it with the version read with them;
// name and value as given. Prepared and sent once more when the members changed meanwhile
// (value_writes.h). Failures: value_write_problem's sentence (before any request), the relay's
// message, recipients_of's texts, "Could not encrypt: {error}".
[[nodiscard]] CommandResult set_key(std::string_view project_id, std::string_view name,
                                    const core::SecretString& value);
// DELETE /projects/{id}/keys/{name} with the project's version read just before (again once
// when the members changed meanwhile). Relay failures as their message.
[[nodiscard]] CommandResult delete_key(std::string_view project_id, std::string_view name);

// The decrypted value of every element of a key list, in order (nullopt where the element has
// no string "ciphertext" or it does not open with identity), on up to workers threads with one
// stanza hint per thread. Bad UTF-8 becomes U+FFFD. Anything that is not an array gives {}.
[[nodiscard]] std::vector<std::optional<core::SecretString>> open_values(
    const nlohmann::ordered_json& keys, const core::Identity& identity, std::size_t workers);

// The detail record's "keys" list for a key list (anything that is not an array gives []):
// one {"name", "updated_at", "value", "readable"} per element, in order, values decrypted with
// identity on up to workers threads. Bad UTF-8 in a value becomes U+FFFD.
[[nodiscard]] nlohmann::ordered_json detail_keys(const nlohmann::ordered_json& keys,
                                                 const core::Identity& identity,
                                                 std::size_t workers);

}  // namespace lockwell::commands
