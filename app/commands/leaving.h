#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/account_opening.h"
#include "app/commands/command.h"

namespace lockwell::commands {

// A person taking themselves off projects: leaving a project, leaving a team (and with it the
// team's projects) and deleting the account. Each project they leave is re-encrypted on this
// machine for the members who stay, and the re-encryptions travel with the one request that
// takes the person out. A value that does not open with this machine's key is carried over
// unchanged (it holds no stanza of the leaver's), so values someone encrypted to others only
// never keep a person from leaving.

// One project's re-encryption without the configured person.
struct SelfRemoval {
  nlohmann::json keys;                // the re-encryption map, as a JSON object
  nlohmann::json encryption_version;  // as read with the values (null when absent)
};

// Re-encrypts the project whose reply to GET "/projects/{id}" is project for every member but
// the configured person (matched by "person_id"), after reading its values. Failures: the
// explained relay error reading the values; recipients_of's texts; "Project \"{name}\" would
// have no members left. Delete it first."; the identity cache's texts; "Could not re-encrypt:
// {error}" when encryption fails.
[[nodiscard]] std::expected<SelfRemoval, std::string> reencrypt_without_me(
    const Account& account, std::string_view project_id, const nlohmann::ordered_json& project);
// The same, reading the project first (its failure explained).
[[nodiscard]] std::expected<SelfRemoval, std::string> reencrypt_without_me(
    const Account& account, std::string_view project_id);

// The entries of the second request of a "reencryption_required" exchange (account deletion,
// leaving a team): for each element {"id", "expected_version"} of demanded (none when it is not
// an array), in order, {id: {"expected_version": as demanded, "keys"}}. The first failure ends
// it; nothing is sent.
[[nodiscard]] std::expected<nlohmann::json, std::string> reencrypt_demanded(
    const Account& account, const nlohmann::ordered_json& demanded);

// Sends DELETE path (leaving a team, deleting the account) with an empty body. When the relay
// asks for re-encryptions ("reencryption_required"), every listed project is re-encrypted
// without the caller and the request is sent once more with them; when together they are more
// than the relay reads in one request, each project is left on its own request first (its id and
// name are then added to the reply's "left_projects" when it has that list). Failures: the
// relay's message for the first request; reencrypt_demanded's; the explained relay error of any
// later request.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> delete_with_reencryptions(
    const Account& account, const std::string& path);

// Leaves a project the caller does not own: {"left": {"id", "name"}}. Failures: the explained
// relay error reading the project; "You own \"{name}\", so you cannot leave it. Delete the
// project instead."; reencrypt_without_me's; the explained relay error of the final request.
[[nodiscard]] CommandResult leave_project(std::string_view project_id);

// Leaves a team the caller does not administer, and its projects: the relay's reply
// ({"left": {"id", "name"}, "left_projects"}), through delete_with_reencryptions.
[[nodiscard]] CommandResult leave_team(std::string_view team_id);

// leave_project, leave_team.
std::span<const Command> leaving_commands();

}  // namespace lockwell::commands
