// The caller's own account: display name, key rotation and deletion.

#include <map>
#include <set>

#include "relay/ids.h"
#include "relay/notices.h"
#include "relay/reencryption.h"
#include "relay/requests.h"
#include "relay/route_support.h"

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

json id_and_name(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}};
}

std::string quoted_list(const std::vector<ProjectRecord>& projects) {
  std::string out;
  for (const auto& p : projects) {
    if (!out.empty()) out += ", ";
    out += "\"" + p.name + "\"";
  }
  return out;
}

// What deleting the account does to each of the caller's projects outside the teams they
// administer (those go with their teams).
struct DeletionPlan {
  std::vector<TeamRecord> teams;                // administered: deleted with all their projects
  std::vector<ProjectRecord> deleted_projects;  // of those teams, plus ones only the caller uses
  std::vector<ProjectRecord> shared_owned;      // owned and used by others: refuse
  struct Reencrypt {
    ProjectRecord project;
    std::size_t remaining_members = 0;
  };
  std::vector<Reencrypt> reencrypt;  // shared, with values encrypted to the caller
  std::vector<ProjectRecord> leave;  // shared, no values: only the membership goes
};

std::expected<DeletionPlan, ApiError> plan_deletion(Context& context) {
  const std::string& me = context.caller->id;
  DeletionPlan plan;
  auto teams = context.tx.teams_administered_by(me);
  if (!teams) return std::unexpected(from_storage(teams.error()));
  plan.teams = std::move(*teams);
  std::set<std::string> doomed_teams;
  for (const auto& team : plan.teams) {
    doomed_teams.insert(team.id);
    auto projects = context.tx.projects_in_team(team.id);
    if (!projects) return std::unexpected(from_storage(projects.error()));
    for (auto& p : *projects) plan.deleted_projects.push_back(std::move(p));
  }
  auto mine = context.tx.projects_of(me);
  if (!mine) return std::unexpected(from_storage(mine.error()));
  for (auto& project : *mine) {
    if (doomed_teams.contains(project.team_id)) continue;
    auto members = context.tx.project_members(project.id);
    if (!members) return std::unexpected(from_storage(members.error()));
    const std::size_t others = members->size() - 1;
    if (project.owner_person_id == me) {
      (others > 0 ? plan.shared_owned : plan.deleted_projects).push_back(std::move(project));
      continue;
    }
    auto values = context.tx.value_count(project.id);
    if (!values) return std::unexpected(from_storage(values.error()));
    if (*values > 0 && others > 0) {
      plan.reencrypt.push_back({std::move(project), others});
    } else {
      plan.leave.push_back(std::move(project));
    }
  }
  return plan;
}

ApiError reencryption_required(const DeletionPlan& plan) {
  json projects = json::array();
  for (const auto& r : plan.reencrypt) {
    projects.push_back({{"id", r.project.id}, {"expected_version", r.project.encryption_version}});
  }
  return ApiError{409, "reencryption_required",
                  "Values in projects you share with others are still encrypted to your key. "
                  "Re-encrypt them without your key and send them with the deletion.",
                  {{"projects", std::move(projects)}}};
}

}  // namespace

Outcome handle_update_me(Context& context) {
  LW_REQUIRE(body, parse_update_person_body(context.body));
  LW_CHECK(context.tx.set_person_name(context.caller->id, body.name));
  PersonRecord person = *context.caller;
  person.name = body.name;
  return Reply{200, {{"person", person_json(person)}}};
}

// Replaces the caller's public key. Values already stored stay encrypted to the old key, so the
// answer lists the caller's projects that hold values, and everyone else in them is mailed the
// new fingerprint and how to restore access (re-adding the person re-encrypts to the new key).
Outcome handle_rotate_key(Context& context) {
  LW_REQUIRE(body, parse_rotate_key_body(context.body));
  const std::string& me = context.caller->id;
  const bool changed = body.public_key != context.caller->public_key;
  if (changed) {
    LW_TRY(holder, context.tx.person_by_public_key(body.public_key));
    if (holder) {
      return std::unexpected(ApiError{409, "public_key_taken",
                                      "That public key already belongs to another person."});
    }
    LW_CHECK(context.tx.set_public_key(me, body.public_key));
  }
  const std::string fingerprint = key_fingerprint(body.public_key);

  json awaiting = json::array();
  // Who to tell, in the order first met, with the shared projects that wait.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> notify;
  if (changed) {
    LW_TRY(projects, context.tx.projects_of(me));
    for (const auto& project : projects) {
      LW_TRY(count, context.tx.value_count(project.id));
      if (count == 0) continue;
      awaiting.push_back(id_and_name(project.id, project.name));
      LW_TRY(members, context.tx.project_members(project.id));
      for (const auto& m : members) {
        if (m.person_id == me) continue;
        auto [entry, inserted] = notify.try_emplace(m.person_id, m.email, std::vector<std::string>());
        if (inserted) order.push_back(m.person_id);
        entry->second.second.push_back(project.name);
      }
    }
  }
  PersonRecord person = *context.caller;
  person.public_key = body.public_key;
  for (const auto& id : order) {
    const auto& [email, names] = notify.at(id);
    context.mail.push_back(key_rotation_mail(email, person, fingerprint, names));
  }
  return Reply{200, {{"fingerprint", fingerprint}, {"projects_awaiting_reencryption", awaiting}}};
}

// Deletes the caller's account in one transaction. Teams they administer go with all their
// projects. A project they own that others still use stops it ("account_in_shared_projects").
// Shared projects whose values are encrypted to them need a re-encryption without them, sent
// with the request at each project's current version; without one the answer lists them
// ("reencryption_required"). Every check runs before the first write.
Outcome handle_delete_me(Context& context) {
  LW_REQUIRE(body, parse_delete_account_body(context.body));
  LW_REQUIRE(plan, plan_deletion(context));
  if (!plan.shared_owned.empty()) {
    return std::unexpected(ApiError{
        409, "account_in_shared_projects",
        "You own projects that other people still use: " + quoted_list(plan.shared_owned) +
            ". Delete them, or remove the other members, before deleting your account."});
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

  const std::string& me = context.caller->id;
  for (const auto& r : plan.reencrypt) {
    LW_CHECK(context.tx.remove_project_member(r.project.id, me));
    LW_ENSURE(apply_reencryption(context.tx, r.project, body.projects->at(r.project.id)));
  }
  for (const auto& project : plan.leave) {
    LW_CHECK(context.tx.remove_project_member(project.id, me));
  }
  json deleted_projects = json::array();
  for (const auto& project : plan.deleted_projects) {
    LW_CHECK(context.tx.delete_project(project.id));
    deleted_projects.push_back(id_and_name(project.id, project.name));
  }
  json deleted_teams = json::array();
  for (const auto& team : plan.teams) {
    LW_CHECK(context.tx.delete_team(team.id));
    deleted_teams.push_back(id_and_name(team.id, team.name));
  }
  // Tokens, team and project memberships and the invitations they sent go with the person.
  LW_CHECK(context.tx.delete_person(me));
  return Reply{200, {{"deleted_teams", std::move(deleted_teams)},
                     {"deleted_projects", std::move(deleted_projects)}}};
}

}  // namespace lockwell::relay_server
