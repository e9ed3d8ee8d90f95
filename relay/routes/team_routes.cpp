// Teams: their settings, rosters and per-member permissions (invitations and leaving have files
// of their own).
//
// Who may do what: any member reads the team and its roster; only people managers see its
// pending invitations; only the admin changes the team's name and switches and members'
// permissions. Someone outside the team gets "not_found", the same as for a team that does not
// exist.

#include "relay/routes/requests.h"
#include "relay/routes/route_support.h"
#include "relay/routes/validation.h"
#include "relay/storage/ids.h"

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

// Any role other than kAdmin is reported as "member".
const char* role_name(TeamRole role) { return role == TeamRole::kAdmin ? "admin" : "member"; }

// Used only after team_for_member has confirmed the caller's membership, so an open 403 tells the
// caller nothing they cannot already see.
ApiError admin_only() {
  return {403, "admin_only", "Only the team's administrator can change this."};
}

}  // namespace

json team_json(const TeamRecord& team, TeamRole role) {
  return {{"id", team.id},
          {"name", team.name},
          {"your_role", role_name(role)},
          {"members_can_manage_people", team.members_can_manage_people},
          {"members_can_manage_projects", team.members_can_manage_projects}};
}

// Dereferences context.caller, so it must be called only on routes with an authenticated caller.
// Both lookups fail with the same "missing" error, so a nonexistent team and a team the caller is
// not in look alike. Rights combine by OR: a member whose own can_manage_people is false, in a
// team whose switch is true, still gets can_manage_people true.
std::expected<TeamAccess, ApiError> team_for_member(Context& context, const std::string& team_id) {
  const ApiError missing = not_found("No such team.");
  auto team = context.tx.team_by_id(team_id);
  if (!team) return std::unexpected(from_storage(team.error()));
  if (!*team) return std::unexpected(missing);
  auto membership = context.tx.team_membership(team_id, context.caller->id);
  if (!membership) return std::unexpected(from_storage(membership.error()));
  if (!*membership) return std::unexpected(missing);
  TeamAccess access;
  // The team is moved out only after both lookups have succeeded.
  access.team = std::move(**team);
  access.is_admin = (*membership)->role == TeamRole::kAdmin;
  access.can_manage_people =
      access.is_admin || (*membership)->can_manage_people || access.team.members_can_manage_people;
  access.can_manage_projects = access.is_admin || (*membership)->can_manage_projects ||
                               access.team.members_can_manage_projects;
  return access;
}

// Joining is idempotent: an existing membership, including an admin's, keeps its role and
// permissions.
std::expected<void, ApiError> join_team(Context& context, const TeamRecord& team,
                                        const std::string& person_id) {
  auto existing = context.tx.team_membership(team.id, person_id);
  if (!existing) return std::unexpected(from_storage(existing.error()));
  if (*existing) return {};  // already in: keep role and permissions
  // New members copy the team's switches as they stand at join time. Later switch changes do not
  // rewrite the stored flags, but team_for_member still ORs in the current switch.
  auto ok = context.tx.put_team_member({team.id, person_id, TeamRole::kMember,
                                        team.members_can_manage_people,
                                        team.members_can_manage_projects});
  if (!ok) return std::unexpected(from_storage(ok.error()));
  return {};
}

// Lists each team the caller belongs to, together with the caller's role in it.
Outcome handle_list_teams(Context& context) {
  LW_TRY(teams, context.tx.teams_of(context.caller->id));
  json list = json::array();
  for (const auto& t : teams) list.push_back(team_json(t.team, t.role));
  return Reply{200, {{"teams", std::move(list)}}};
}

// The admin check runs before the body is parsed, so a non-admin gets "admin_only" even for a
// malformed body. Fields absent from the body keep their current values.
Outcome handle_update_team(Context& context) {
  LW_REQUIRE(access, team_for_member(context, context.params[0]));
  if (!access.is_admin) return std::unexpected(admin_only());
  LW_REQUIRE(body, parse_update_team_body(context.body));
  TeamRecord team = access.team;
  if (body.name) team.name = *body.name;
  if (body.members_can_manage_people)
    team.members_can_manage_people = *body.members_can_manage_people;
  if (body.members_can_manage_projects) {
    team.members_can_manage_projects = *body.members_can_manage_projects;
  }
  LW_CHECK(context.tx.update_team(team));
  // Only the admin gets this far, so the reply reports the role as admin.
  return Reply{200, {{"team", team_json(team, TeamRole::kAdmin)}}};
}

// Any member may read the roster, but the pending list stays empty unless the caller can manage
// people.
Outcome handle_team_members(Context& context) {
  LW_REQUIRE(access, team_for_member(context, context.params[0]));
  LW_TRY(members, context.tx.team_members(access.team.id));
  json member_list = json::array();
  for (const auto& m : members) {
    member_list.push_back({{"person_id", m.person_id},
                           {"email", m.email},
                           {"name", m.name},
                           {"role", role_name(m.role)},
                           {"can_manage_people", m.can_manage_people},
                           {"can_manage_projects", m.can_manage_projects}});
  }
  // Invited addresses are for the people who may manage the team's people, not for everyone
  // in it.
  json pending_list = json::array();
  if (access.can_manage_people) {
    LW_TRY(pending, context.tx.pending_invitations(access.team.id, now_iso8601()));
    for (const auto& p : pending) {
      pending_list.push_back({{"email", p.email}, {"expires_at", p.expires_at}});
    }
  }
  return Reply{200, {{"members", std::move(member_list)}, {"pending", std::move(pending_list)}}};
}

Outcome handle_member_permissions(Context& context) {
  LW_REQUIRE(access, team_for_member(context, context.params[0]));
  if (!access.is_admin) return std::unexpected(admin_only());
  LW_REQUIRE(body, parse_member_permissions_body(context.body));
  // params[1] is the person whose permissions change; only people already in this team can be
  // edited.
  LW_TRY(membership, context.tx.team_membership(access.team.id, context.params[1]));
  if (!membership) return std::unexpected(not_found("That person is not a member of this team."));
  // A permission left out of the body keeps its stored value.
  if (body.can_manage_people) membership->can_manage_people = *body.can_manage_people;
  if (body.can_manage_projects) membership->can_manage_projects = *body.can_manage_projects;
  // Writes back the whole membership with its role unchanged. For the admin these flags have no
  // effect, since team_for_member grants the admin every right.
  LW_CHECK(context.tx.put_team_member(*membership));
  return Reply{200,
               {{"member",
                 {{"person_id", membership->person_id},
                  {"role", role_name(membership->role)},
                  {"can_manage_people", membership->can_manage_people},
                  {"can_manage_projects", membership->can_manage_projects}}}}};
}

}  // namespace lockwell::relay_server
