// Leaving a team, and reading one's own record.
//
// A person who leaves a team also leaves the team's projects, like account deletion does: the
// values of a project that others keep using are encrypted to the leaver, so the request
// carries a re-encryption of each such project without them, at the project's current version.
// Every check runs before the first write; a refused request changes nothing.

#include "relay/routes/reencryption.h"
#include "relay/routes/requests.h"
#include "relay/routes/route_support.h"

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

std::string quoted_names(const std::vector<ProjectRecord>& projects) {
  std::string out;
  for (const auto& p : projects) {
    if (!out.empty()) out += ", ";
    out += "\"" + p.name + "\"";
  }
  return out;
}

// What leaving does to the leaver's projects of the team.
struct LeavingPlan {
  std::vector<ProjectRecord> owned;            // the leaver owns them: refuse
  std::vector<PendingReencryption> reencrypt;  // values encrypted to the leaver, others remain
  std::vector<ProjectRecord> leave;            // no values: only the membership goes
};

[[nodiscard]] std::expected<LeavingPlan, ApiError> plan_leaving(Context& context,
                                                                const std::string& team_id) {
  const std::string& me = context.caller->id;
  LeavingPlan plan;
  auto mine = context.tx.projects_of(me);
  if (!mine) return std::unexpected(from_storage(mine.error()));
  for (auto& project : *mine) {
    if (project.team_id != team_id) continue;
    if (project.owner_person_id == me) {
      plan.owned.push_back(std::move(project));
      continue;
    }
    auto members = context.tx.project_members(project.id);
    if (!members) return std::unexpected(from_storage(members.error()));
    auto values = context.tx.value_count(project.id);
    if (!values) return std::unexpected(from_storage(values.error()));
    const std::size_t others = members->size() - 1;
    if (*values > 0 && others > 0) {
      plan.reencrypt.push_back({std::move(project), others});
    } else {
      plan.leave.push_back(std::move(project));
    }
  }
  return plan;
}

ApiError reencryption_required(const LeavingPlan& plan) {
  return relay_server::reencryption_required(
      plan.reencrypt,
      "Values in this team's projects are still encrypted to your key. Re-encrypt "
      "them without your key and send them with the request.");
}

}  // namespace

Outcome handle_me(Context& context) {
  return Reply{200, {{"person", person_json(*context.caller)}}};
}

// DELETE /teams/{id}/members/{personId}: a member removes themselves. The admin cannot leave
// (the team would have nobody to run it), nor can someone who owns projects in the team.
Outcome handle_leave_team(Context& context) {
  LW_REQUIRE(access, team_for_member(context, context.params[0]));
  const std::string& me = context.caller->id;
  if (context.params[1] != me) {
    return std::unexpected(ApiError{403, "forbidden", "You can only take yourself out of a team."});
  }
  if (access.is_admin) {
    return std::unexpected(
        ApiError{409, "admin_cannot_leave", "You administer this team, so you cannot leave it."});
  }
  LW_REQUIRE(body, parse_delete_account_body(context.body));
  LW_REQUIRE(plan, plan_leaving(context, access.team.id));
  if (!plan.owned.empty()) {
    return std::unexpected(ApiError{409, "owner_cannot_be_removed",
                                    "You own projects in this team: " + quoted_names(plan.owned) +
                                        ". Delete them before leaving the team."});
  }
  if (!plan.reencrypt.empty()) {
    if (!body.projects) return std::unexpected(reencryption_required(plan));
    for (const auto& r : plan.reencrypt) {
      const auto entry = body.projects->find(r.project.id);
      // A project that came to need re-encryption after the client asked: start over.
      if (entry == body.projects->end()) return std::unexpected(reencryption_required(plan));
      LW_ENSURE(check_reencryption(context.tx, r.project, entry->second, r.remaining_members));
    }
  }

  json left_projects = json::array();
  for (const auto& r : plan.reencrypt) {
    LW_CHECK(context.tx.remove_project_member(r.project.id, me));
    LW_ENSURE(apply_reencryption(context.tx, r.project, body.projects->at(r.project.id)));
    left_projects.push_back({{"id", r.project.id}, {"name", r.project.name}});
  }
  for (const auto& project : plan.leave) {
    LW_CHECK(context.tx.remove_project_member(project.id, me));
    LW_ENSURE(mark_members_changed(context.tx, project));
    left_projects.push_back({{"id", project.id}, {"name", project.name}});
  }
  LW_CHECK(context.tx.remove_team_member(access.team.id, me));
  return Reply{200,
               {{"left", {{"id", access.team.id}, {"name", access.team.name}}},
                {"left_projects", std::move(left_projects)}}};
}

}  // namespace lockwell::relay_server
