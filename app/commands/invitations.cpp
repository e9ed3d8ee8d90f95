/*
 * Lists, accepts and declines the invitations addressed to this account, each as one relay request
 * made once open_account succeeds. The three commands are registered for the dispatcher by name
 * and argument. invitation_token extracts the token from a pasted link or plain token before
 * accept sends it.
 */
#include "app/commands/invitations.h"

#include <utility>

#include "app/commands/account_opening.h"
#include "app/commands/command_groups.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

using nlohmann::json;

CommandResult run_list_invitations(const Args&) { return list_invitations(); }
CommandResult run_accept_invitation(const Args& args) {
  return accept_invitation(args.text("token"));
}
CommandResult run_decline_invitation(const Args& args) {
  return decline_invitation(args.text("invitationId"));
}

// Each entry names a command, its text arguments and the handler that reads them; all three run
// inline.
const Command kInvitationCommands[] = {
    {.name = "list_invitations",
     .args = {},
     .runs_on = RunsOn::kInline,
     .handler = run_list_invitations},
    {.name = "accept_invitation",
     .args = {{"token", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = run_accept_invitation},
    {.name = "decline_invitation",
     .args = {{"invitationId", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = run_decline_invitation},
};

}  // namespace

std::span<const Command> invitation_commands() { return kInvitationCommands; }

std::optional<std::string_view> invitation_token(std::string_view token_or_link) {
  std::string_view text = core::trim(token_or_link);
  constexpr std::string_view kJoin = "/join/";
  // rfind takes the last "/join/", and the cut at the first "?", "#" or "/" after it drops any
  // query, fragment and trailing path: "a/join/x1?y=2" gives "x1".
  if (const auto at = text.rfind(kJoin); at != std::string_view::npos) {
    text.remove_prefix(at + kJoin.size());
    text = text.substr(0, text.find_first_of("?#/"));
  }
  // A text with no "/join/" passes through trimmed but otherwise unchanged; only an empty result
  // is refused.
  if (text.empty()) return std::nullopt;
  return text;
}

CommandResult list_invitations() {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = account->relay.get("/invitations");
  // Only the listing explains relay failures; accept and decline return the relay's message as it
  // is.
  if (!reply) return std::unexpected(relay_client::explain(std::move(reply.error())));
  return std::move(*reply);
}

CommandResult accept_invitation(std::string_view token_or_link) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  // The token is checked only after open_account, so a missing setup is reported before a bad
  // paste.
  auto token = invitation_token(token_or_link);
  if (!token)
    return std::unexpected(std::string("Paste the invitation link from the mail, or its token."));
  // The token is used up by accepting, so it is worth nothing once this request is answered.
  auto reply = account->relay.post("/invitations/accept", json{{"token", *token}});
  if (!reply) return std::unexpected(std::move(reply.error().message));
  return std::move(*reply);
}

CommandResult decline_invitation(std::string_view invitation_id) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = account->relay.delete_with_body(
      "/invitations/" + relay_client::encode_path_value(invitation_id), json::object());
  if (!reply) return std::unexpected(std::move(reply.error().message));
  return std::move(*reply);
}

}  // namespace lockwell::commands
