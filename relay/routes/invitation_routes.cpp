// Invitations into a team: made by people managers, accepted or declined by the invited person.
//
// Nobody joins a team without accepting, and accepting takes the link's token: only the mailbox
// the invitation was sent to holds it. Inviting answers the same for every address (registered
// or not), so the reply tells nothing about who has an account. The token is single-use and
// only its SHA-256 is stored; inviting the same address again replaces it and the expiry.

#include <chrono>

#include "relay/mail/notices.h"
#include "relay/routes/requests.h"
#include "relay/routes/route_support.h"
#include "relay/routes/validation.h"
#include "relay/storage/ids.h"

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

constexpr auto kInvitationLifetime = std::chrono::days(14);

[[nodiscard]] std::expected<TeamAccess, ApiError> team_manager_of_people(Context& context) {
  auto access = team_for_member(context, context.params[0]);
  if (!access) return access;
  if (!access->can_manage_people) {
    return std::unexpected(
        ApiError{403, "forbidden", "You are not allowed to invite people to this team."});
  }
  return access;
}

// The id the invited person names an invitation by. Derived from the stored token hash (a hash
// of it, so the id reveals nothing of the token's hash either); it changes when the invitation
// is renewed, like the link.
std::string invitation_id(const InvitationRecord& invitation) {
  std::string input = "lockwell invitation id:";
  input.append(reinterpret_cast<const char*>(invitation.token_hash.data()),
               invitation.token_hash.size());
  const TokenHash digest = hash_token(input);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < 16; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return id;
}

// The caller's live invitations into teams they are not in yet, oldest first.
[[nodiscard]] std::expected<std::vector<InvitationRecord>, ApiError> invitations_of_caller(
    Context& context) {
  auto all = context.tx.invitations_for(email_key(context.caller->email));
  if (!all) return std::unexpected(from_storage(all.error()));
  const std::string now = now_iso8601();
  std::vector<InvitationRecord> live;
  for (auto& invitation : *all) {
    if (invitation.expires_at <= now) continue;
    auto member = context.tx.team_membership(invitation.team_id, context.caller->id);
    if (!member) return std::unexpected(from_storage(member.error()));
    if (*member) continue;
    live.push_back(std::move(invitation));
  }
  return live;
}

ApiError invalid_invitation() {
  return not_found(
      "This invitation is not valid: it was withdrawn, already used, or it has expired. Ask the "
      "person who invited you for a new one.");
}

}  // namespace

// Every address gets an invitation and a mail, registered or not; someone already in the team
// cannot be invited again (the roster shows them to every member anyway).
Outcome handle_invite(Context& context) {
  LW_REQUIRE(access, team_manager_of_people(context));
  LW_REQUIRE(body, parse_invite_body(context.body));
  const std::string key = email_key(body.email);
  LW_TRY(person, context.tx.person_by_email_key(key));
  if (person) {
    LW_TRY(membership, context.tx.team_membership(access.team.id, person->id));
    if (membership) {
      return std::unexpected(ApiError{409, "already_in_team",
                                      "That address belongs to someone already in this team."});
    }
  }

  const core::SecretString token = new_token();
  InvitationRecord invitation;
  invitation.team_id = access.team.id;
  invitation.email_key = key;
  invitation.email = body.email;
  invitation.token_hash = hash_token(token.view());
  invitation.invited_by = context.caller->id;
  const auto now = std::chrono::system_clock::now();
  invitation.created_at = iso8601_at(now);
  invitation.expires_at = iso8601_at(now + kInvitationLifetime);
  LW_CHECK(context.tx.put_invitation(invitation));

  const std::string link = context.settings.public_url + "/join/" + std::string(token.view());
  context.mail.push_back(
      invitation_mail(body.email, access.team.name, *context.caller, link, invitation.expires_at));
  return Reply{200, {{"added", false}, {"link", link}, {"expires_at", invitation.expires_at}}};
}

Outcome handle_revoke_invite(Context& context) {
  LW_REQUIRE(access, team_manager_of_people(context));
  LW_ENSURE(parse_empty_body(context.body));
  LW_TRY(deleted, context.tx.delete_invitation(access.team.id, email_key(context.params[1])));
  if (!deleted) {
    return std::unexpected(not_found("This team has no pending invitation for that address."));
  }
  return Reply{200, {{"revoked", true}}};
}

// The page behind an invitation link: names the team and the invited address and says how to
// accept in the app. It works until the invitation is accepted, declined, withdrawn or expired.
Outcome handle_join_page(Context& context) {
  LW_TRY(invitation, context.tx.invitation_by_token(hash_token(context.params[0])));
  if (!invitation || invitation->expires_at <= now_iso8601()) {
    Reply gone{404};
    gone.html = invalid_invitation_html();
    return gone;
  }
  LW_TRY(team, context.tx.team_by_id(invitation->team_id));
  if (!team) return std::unexpected(storage_failure());
  Reply reply{200};
  reply.html =
      join_page_html(team->name, invitation->email, context.params[0], invitation->expires_at);
  return reply;
}

// The invitations addressed to the caller's email. Listing shows only who invited them where;
// joining still needs the mailed token.
Outcome handle_list_invitations(Context& context) {
  LW_REQUIRE(invitations, invitations_of_caller(context));
  json list = json::array();
  for (const auto& invitation : invitations) {
    LW_TRY(team, context.tx.team_by_id(invitation.team_id));
    LW_TRY(inviter, context.tx.person_by_id(invitation.invited_by));
    if (!team || !inviter) continue;  // both cascade with the invitation; never met in practice
    list.push_back({{"id", invitation_id(invitation)},
                    {"team_id", team->id},
                    {"team_name", team->name},
                    {"invited_by", inviter->name.empty() ? inviter->email : inviter->name},
                    {"expires_at", invitation.expires_at}});
  }
  return Reply{200, {{"invitations", std::move(list)}}};
}

// Joins the invitation's team with the token from the link. The invitation must be addressed to
// the caller's own email (ignoring ASCII case): a link that reached someone else opens nothing
// for them. The invitation is used up.
Outcome handle_accept_invitation(Context& context) {
  LW_REQUIRE(body, parse_accept_invitation_body(context.body));
  LW_TRY(invitation, context.tx.invitation_by_token(hash_token(body.token)));
  if (!invitation || invitation->expires_at <= now_iso8601()) {
    return std::unexpected(invalid_invitation());
  }
  if (invitation->email_key != email_key(context.caller->email)) {
    return std::unexpected(
        ApiError{403, "invitation_for_another_address",
                 "This invitation was sent to another email address. Accept it from the account "
                 "registered with that address, or ask for an invitation to yours."});
  }
  LW_TRY(team, context.tx.team_by_id(invitation->team_id));
  if (!team) return std::unexpected(invalid_invitation());
  LW_ENSURE(join_team(context, *team, context.caller->id));
  LW_TRY(deleted, context.tx.delete_invitation(invitation->team_id, invitation->email_key));
  (void)deleted;
  LW_TRY(membership, context.tx.team_membership(team->id, context.caller->id));
  const TeamRole role = membership ? membership->role : TeamRole::kMember;
  return Reply{200, {{"team", team_json(*team, role)}}};
}

// Declines one of the caller's invitations, by the id the list gave; the link stops working.
Outcome handle_decline_invitation(Context& context) {
  LW_ENSURE(parse_empty_body(context.body));
  LW_REQUIRE(invitations, invitations_of_caller(context));
  for (const auto& invitation : invitations) {
    if (invitation_id(invitation) != context.params[0]) continue;
    LW_TRY(deleted, context.tx.delete_invitation(invitation.team_id, invitation.email_key));
    (void)deleted;
    return Reply{200, {{"declined", true}}};
  }
  return std::unexpected(not_found("You have no pending invitation with that id."));
}

}  // namespace lockwell::relay_server
