// Teams: their settings, rosters, per-member permissions and invitations.
//
// Who may do what: any member reads the team and its roster; only the admin changes the team's
// name and switches and members' permissions; inviting and withdrawing invitations needs the
// admin, a member with can_manage_people, or the team's members_can_manage_people switch.
// Someone outside the team gets "not_found", the same as for a team that does not exist.

#include <chrono>

#include "relay/ids.h"
#include "relay/notices.h"
#include "relay/requests.h"
#include "relay/route_support.h"
#include "relay/validation.h"

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

// Lifetime of a new or re-sent invitation; handle_invite adds it to the moment of the request, so
// an invitation made now expires fourteen days later.
constexpr auto kInvitationLifetime = std::chrono::days(14);

// Any role other than kAdmin is reported as "member", so the JSON only ever carries these two
// strings.
const char* role_name(TeamRole role) { return role == TeamRole::kAdmin ? "admin" : "member"; }

// The caller's role is passed in separately because a TeamRecord holds no per-person data; the two
// switches are the team-wide settings, not the caller's own permissions.
json team_json(const TeamRecord& team, TeamRole role) {
  return {{"id", team.id},
          {"name", team.name},
          {"your_role", role_name(role)},
          {"members_can_manage_people", team.members_can_manage_people},
          {"members_can_manage_projects", team.members_can_manage_projects}};
}

// Shared by the two admin-only routes, so a non-admin always gets the same status, code and
// sentence.
ApiError admin_only() {
  return {403, "admin_only", "Only the team's administrator can change this."};
}

// Used by the invitation routes, with the team id taken from the first path parameter. A caller
// outside the team still gets team_for_member's not_found rather than this 403, so only members
// ever learn the team exists.
std::expected<TeamAccess, ApiError> team_manager_of_people(Context& context) {
  auto access = team_for_member(context, context.params[0]);
  if (!access) return access;
  if (!access->can_manage_people) {
    return std::unexpected(ApiError{403, "forbidden",
                                    "You are not allowed to invite people to this team."});
  }
  return access;
}

}  // namespace

// A missing team and a team the caller is not in end in the same not_found, so an outsider can't
// tell the two apart; storage failures pass through from_storage instead. Each can_manage flag is
// true if any of three sources allows it: the admin role, the member's own flag, or the team-wide
// switch. For example, a member whose own can_manage_people is false still gets true while
// members_can_manage_people is on.
std::expected<TeamAccess, ApiError> team_for_member(Context& context, const std::string& team_id) {
  const ApiError missing = not_found("No such team.");
  auto team = context.tx.team_by_id(team_id);
  if (!team) return std::unexpected(from_storage(team.error()));
  if (!*team) return std::unexpected(missing);
  auto membership = context.tx.team_membership(team_id, context.caller->id);
  if (!membership) return std::unexpected(from_storage(membership.error()));
  if (!*membership) return std::unexpected(missing);
  TeamAccess access;
  access.team = std::move(**team);
  access.is_admin = (*membership)->role == TeamRole::kAdmin;
  access.can_manage_people = access.is_admin || (*membership)->can_manage_people ||
                             access.team.members_can_manage_people;
  access.can_manage_projects = access.is_admin || (*membership)->can_manage_projects ||
                               access.team.members_can_manage_projects;
  return access;
}

// Adding someone who is already in the team leaves them untouched, so re-adding an admin never
// demotes them. A newcomer joins as kMember, with their own flags copied from the team's switches
// as they are at this moment.
std::expected<void, ApiError> join_team(Context& context, const TeamRecord& team,
                                        const std::string& person_id) {
  auto existing = context.tx.team_membership(team.id, person_id);
  if (!existing) return std::unexpected(from_storage(existing.error()));
  if (*existing) return {};  // already in: keep role and permissions
  auto ok = context.tx.put_team_member({team.id, person_id, TeamRole::kMember,
                                        team.members_can_manage_people,
                                        team.members_can_manage_projects});
  if (!ok) return std::unexpected(from_storage(ok.error()));
  return {};
}

// Lists each team the caller belongs to, with the caller's role in it as teams_of reports it.
Outcome handle_list_teams(Context& context) {
  LW_TRY(teams, context.tx.teams_of(context.caller->id));
  json list = json::array();
  for (const auto& t : teams) list.push_back(team_json(t.team, t.role));
  return Reply{200, {{"teams", std::move(list)}}};
}

// The admin check comes before the body is parsed, so a non-admin gets 403 even for a malformed
// body. Only fields present in the body change; absent ones keep their stored value, so an empty
// object saves the team unchanged.
Outcome handle_update_team(Context& context) {
  LW_REQUIRE(access, team_for_member(context, context.params[0]));
  if (!access.is_admin) return std::unexpected(admin_only());
  LW_REQUIRE(body, parse_update_team_body(context.body));
  TeamRecord team = access.team;
  if (body.name) team.name = *body.name;
  if (body.members_can_manage_people) team.members_can_manage_people = *body.members_can_manage_people;
  if (body.members_can_manage_projects) {
    team.members_can_manage_projects = *body.members_can_manage_projects;
  }
  LW_CHECK(context.tx.update_team(team));
  // Only an admin gets this far, so your_role is fixed to admin.
  return Reply{200, {{"team", team_json(team, TeamRole::kAdmin)}}};
}

Outcome handle_team_members(Context& context) {
  LW_REQUIRE(access, team_for_member(context, context.params[0]));
  LW_TRY(members, context.tx.team_members(access.team.id));
  // Only invitations still unexpired at the current time are listed, and each entry shows only its
  // address and expiry.
  LW_TRY(pending, context.tx.pending_invitations(access.team.id, now_iso8601()));
  json member_list = json::array();
  for (const auto& m : members) {
    member_list.push_back({{"person_id", m.person_id},
                           {"email", m.email},
                           {"name", m.name},
                           {"role", role_name(m.role)},
                           {"can_manage_people", m.can_manage_people},
                           {"can_manage_projects", m.can_manage_projects}});
  }
  json pending_list = json::array();
  for (const auto& p : pending) {
    pending_list.push_back({{"email", p.email}, {"expires_at", p.expires_at}});
  }
  return Reply{200, {{"members", std::move(member_list)}, {"pending", std::move(pending_list)}}};
}

// The person is the second path parameter. Only the two permission flags can change here; the role
// stays as stored, and a flag missing from the body keeps its value. A person outside the team
// gets a not_found with its own message, distinct from the team-level one.
Outcome handle_member_permissions(Context& context) {
  LW_REQUIRE(access, team_for_member(context, context.params[0]));
  if (!access.is_admin) return std::unexpected(admin_only());
  LW_REQUIRE(body, parse_member_permissions_body(context.body));
  LW_TRY(membership, context.tx.team_membership(access.team.id, context.params[1]));
  if (!membership) return std::unexpected(not_found("That person is not a member of this team."));
  if (body.can_manage_people) membership->can_manage_people = *body.can_manage_people;
  if (body.can_manage_projects) membership->can_manage_projects = *body.can_manage_projects;
  // The whole membership record is written back, role included.
  LW_CHECK(context.tx.put_team_member(*membership));
  return Reply{200,
               {{"member",
                 {{"person_id", membership->person_id},
                  {"role", role_name(membership->role)},
                  {"can_manage_people", membership->can_manage_people},
                  {"can_manage_projects", membership->can_manage_projects}}}}};
}

// A registered address joins at once. Anyone else gets an invitation: a fresh single-use token
// (only its hash is stored; inviting the same address again replaces the token and the expiry),
// answered as a link and mailed once the transaction has committed.
Outcome handle_invite(Context& context) {
  LW_REQUIRE(access, team_manager_of_people(context));
  LW_REQUIRE(body, parse_invite_body(context.body));
  const std::string key = email_key(body.email);
  LW_TRY(person, context.tx.person_by_email_key(key));
  if (person) {
    // A registered person joins directly, with no invitation or mail. Because join_team leaves
    // existing members as they are, the reply is "added": true even for someone already in the
    // team.
    LW_ENSURE(join_team(context, access.team, person->id));
    return Reply{200, {{"added", true}}};
  }

  // The clear token exists only in this request: it goes into the link and the mail, while storage
  // keeps its hash, which handle_join_page looks up.
  const core::SecretString token = new_token();
  InvitationRecord invitation;
  invitation.team_id = access.team.id;
  invitation.email_key = key;
  invitation.email = body.email;
  invitation.token_hash = hash_token(token.view());
  invitation.invited_by = context.caller->id;
  // One clock reading feeds both timestamps, so expires_at minus created_at is exactly
  // kInvitationLifetime.
  const auto now = std::chrono::system_clock::now();
  invitation.created_at = iso8601_at(now);
  invitation.expires_at = iso8601_at(now + kInvitationLifetime);
  LW_CHECK(context.tx.put_invitation(invitation));

  // The link carries the clear token, so it can only be built here and cannot be rebuilt from
  // stored data later.
  const std::string link = context.settings.public_url + "/join/" + std::string(token.view());
  context.mail.push_back(
      invitation_mail(body.email, access.team.name, *context.caller, link, invitation.expires_at));
  return Reply{200, {{"added", false}, {"link", link}, {"expires_at", invitation.expires_at}}};
}

Outcome handle_revoke_invite(Context& context) {
  LW_REQUIRE(access, team_manager_of_people(context));
  LW_ENSURE(parse_empty_body(context.body));
  // The address from the path is keyed the same way as at invite time, so revoking works whatever
  // ASCII case is used. No matching invitation gives not_found.
  LW_TRY(deleted, context.tx.delete_invitation(access.team.id, email_key(context.params[1])));
  if (!deleted) {
    return std::unexpected(not_found("This team has no pending invitation for that address."));
  }
  return Reply{200, {{"revoked", true}}};
}

// The page behind an invitation link: names the team and the invited address and says what to
// do. It works until the invitation is used (by registering), withdrawn or expired.
Outcome handle_join_page(Context& context) {
  // The token from the URL is hashed the same way as at invite time, so only the exact token that
  // was sent matches the stored hash.
  LW_TRY(invitation, context.tx.invitation_by_token(hash_token(context.params[0])));
  // An expired invitation gets the same 404 page as an unknown token. The expiry test compares two
  // timestamp strings.
  if (!invitation || invitation->expires_at <= now_iso8601()) {
    Reply gone{404};
    gone.html = invalid_invitation_html();
    return gone;
  }
  LW_TRY(team, context.tx.team_by_id(invitation->team_id));
  // An invitation whose team can't be found is answered as a storage failure, not a 404.
  if (!team) return std::unexpected(storage_failure());
  Reply reply{200};
  reply.html = join_page_html(team->name, invitation->email, invitation->expires_at);
  return reply;
}

}  // namespace lockwell::relay_server
