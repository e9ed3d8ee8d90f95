#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"

namespace lockwell::commands {

// Teams, their members, pending invitations and per-member permissions. They live on the relay
// alone: each command loads config.json ("Not set up on this Mac yet." without it), makes its
// request body, obtains the relay client (its text on failure), sends one request and answers
// the relay's reply unchanged. Who may do what is the relay's decision. Run on the command
// thread; no state between calls.

// GET /teams. Relay failures explained.
[[nodiscard]] CommandResult list_teams();
// GET /teams/{teamId}/members. Relay failures explained.
[[nodiscard]] CommandResult team_members(std::string_view team_id);

// The remaining five report a relay failure as the relay error's own message.

// PATCH /teams/{teamId} with a member for each given argument only (the name as given, not
// trimmed); with none given the body is {}.
[[nodiscard]] CommandResult update_team(std::string_view team_id,
                                        const std::optional<std::string>& name,
                                        std::optional<bool> members_can_manage_people,
                                        std::optional<bool> members_can_manage_projects);
// PATCH /people/me with the trimmed name; "" clears it.
[[nodiscard]] CommandResult set_my_name(std::string_view name);
// PATCH /teams/{teamId}/members/{personId} with a member for each given flag only.
[[nodiscard]] CommandResult set_member_permissions(std::string_view team_id,
                                                   std::string_view person_id,
                                                   std::optional<bool> can_manage_people,
                                                   std::optional<bool> can_manage_projects);
// POST /teams/{teamId}/invites with the normalised address; "That doesn't look like an email
// address." (before the relay client is made) when it holds no "@".
[[nodiscard]] CommandResult invite_to_team(std::string_view team_id, std::string_view email);
// DELETE /teams/{teamId}/invites/{email trimmed, case kept} with the body {}.
[[nodiscard]] CommandResult revoke_invite(std::string_view team_id, std::string_view email);

// An invitation address as the relay receives it: trimmed of Unicode white space, ASCII letters
// lower-cased; nullopt when no "@" is left.
[[nodiscard]] std::optional<std::string> normalise_invitation_address(std::string_view email);

// The seven commands above.
std::span<const Command> team_commands();

}  // namespace lockwell::commands
