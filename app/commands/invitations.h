#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"

namespace lockwell::commands {

// The invitations addressed to this account. Nobody joins a team without accepting, and
// accepting takes the token from the invitation's mail: the link's last path segment. Each
// command loads config.json ("Not set up on this Mac yet." without it), obtains the relay client
// (its text on failure), sends one request and answers the relay's reply unchanged. Run on the
// command thread.

// GET /invitations: {"invitations": [{"id", "team_id", "team_name", "invited_by",
// "expires_at"}]}. Relay failures explained.
[[nodiscard]] CommandResult list_invitations();

// POST /invitations/accept with {"token"}: {"team": {...}}. token_or_link is the token or the
// whole link (".../join/{token}", with or without a query or fragment); "Paste the invitation
// link from the mail, or its token." when neither holds one. Relay failures as the relay's own
// message.
[[nodiscard]] CommandResult accept_invitation(std::string_view token_or_link);

// DELETE /invitations/{invitationId} with {}: {"declined": true}. Relay failures as the relay's
// own message.
[[nodiscard]] CommandResult decline_invitation(std::string_view invitation_id);

// The token in an invitation link or the token itself: trimmed; for a text holding "/join/",
// what follows its last occurrence up to a "?", "#" or "/". nullopt when that is empty. A view
// into token_or_link.
[[nodiscard]] std::optional<std::string_view> invitation_token(std::string_view token_or_link);

// list_invitations, accept_invitation, decline_invitation.
std::span<const Command> invitation_commands();

}  // namespace lockwell::commands
