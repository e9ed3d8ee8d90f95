#pragma once

// Shared by the route handlers; not part of the library's interface.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "relay/routes/api_error.h"
#include "relay/routes/target.h"
#include "relay/service.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server {

// What a handler works with: the request's transaction, the authenticated caller (null on
// routes without a token and on routes that look their caller up themselves), the hash of the
// bearer token, the decoded path parameters in pattern order, the query, the body, the
// service's settings, and the mail the request's changes call for (sent only if the
// transaction commits).
struct Context {
  Transaction& tx;
  const PersonRecord* caller;
  const TokenHash& token;
  const std::vector<std::string>& params;
  const Target& target;
  std::string_view body;
  const ServiceSettings& settings;
  std::vector<Mail>& mail;
};

using Outcome = std::expected<Reply, ApiError>;
using Handler = Outcome (*)(Context&);

// Logs the database's detail and answers a refusal that reveals nothing of it.
ApiError from_storage(const StorageError& error);

// Unwraps a StorageResult inside a handler, returning the storage refusal on failure.
#define LW_TRY(var, expr)                                                        \
  auto var##_result = (expr);                                                    \
  if (!var##_result) return std::unexpected(from_storage(var##_result.error())); \
  auto& var = *var##_result
#define LW_CHECK(expr)                                                                    \
  do {                                                                                    \
    if (auto lw_ok = (expr); !lw_ok) return std::unexpected(from_storage(lw_ok.error())); \
  } while (0)
// Unwraps an std::expected<T, ApiError>.
#define LW_REQUIRE(var, expr)                                                 \
  auto var##_result = (expr);                                                 \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result

// Checks an std::expected<void, ApiError>.
#define LW_ENSURE(expr)                                                                \
  do {                                                                                 \
    if (auto lw_ok = (expr); !lw_ok) return std::unexpected(std::move(lw_ok.error())); \
  } while (0)

nlohmann::json person_json(const PersonRecord& person);
nlohmann::json project_json(const ProjectRecord& project);

// The project if the caller is a member; "not_found" both when it does not exist and when the
// caller is not a member, so outsiders cannot tell the two apart.
[[nodiscard]] std::expected<ProjectRecord, ApiError> project_for_member(
    Context& context, const std::string& project_id);

// The caller's place in a team: "not_found" when the team does not exist or the caller is not
// in it (outsiders cannot tell the two apart). The can_* members are the effective rights: the
// admin has every right, a member has a right personally or through the team's switch.
struct TeamAccess {
  TeamRecord team;
  bool is_admin = false;
  bool can_manage_people = false;
  bool can_manage_projects = false;
};
[[nodiscard]] std::expected<TeamAccess, ApiError> team_for_member(Context& context,
                                                                  const std::string& team_id);

// {id, name, your_role, members_can_manage_people, members_can_manage_projects}.
nlohmann::json team_json(const TeamRecord& team, TeamRole role);

// Puts a person into a team as a member whose permissions start as the team's switches.
[[nodiscard]] std::expected<void, ApiError> join_team(Context& context, const TeamRecord& team,
                                                      const std::string& person_id);

// Handlers, by resource.
Outcome handle_healthz(Context& context);
Outcome handle_register(Context& context);
Outcome handle_lookup(Context& context);
Outcome handle_list_projects(Context& context);
Outcome handle_create_project(Context& context);
Outcome handle_project_detail(Context& context);
Outcome handle_delete_project(Context& context);
Outcome handle_list_values(Context& context);
Outcome handle_put_value(Context& context);
Outcome handle_delete_value(Context& context);
Outcome handle_add_member(Context& context);
Outcome handle_remove_member(Context& context);
Outcome handle_list_teams(Context& context);
Outcome handle_update_team(Context& context);
Outcome handle_team_members(Context& context);
Outcome handle_member_permissions(Context& context);
Outcome handle_invite(Context& context);
Outcome handle_revoke_invite(Context& context);
Outcome handle_join_page(Context& context);
Outcome handle_list_invitations(Context& context);
Outcome handle_accept_invitation(Context& context);
Outcome handle_decline_invitation(Context& context);
Outcome handle_leave_team(Context& context);
Outcome handle_me(Context& context);
Outcome handle_update_me(Context& context);
Outcome handle_rotate_key(Context& context);
Outcome handle_delete_me(Context& context);
Outcome handle_deletion_preview(Context& context);

}  // namespace lockwell::relay_server
