// The caller's own account: display name, key rotation and deletion.

#include <algorithm>
#include <map>
#include <set>

#include "relay/mail/notices.h"
#include "relay/routes/reencryption.h"
#include "relay/routes/requests.h"
#include "relay/routes/route_support.h"
#include "relay/routes/validation.h"
#include "relay/storage/ids.h"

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
    out += quoted_line(p.name);
  }
  return out;
}

json id_and_name_list(const std::vector<ProjectRecord>& projects) {
  json list = json::array();
  for (const auto& p : projects) list.push_back(id_and_name(p.id, p.name));
  return list;
}

// What deleting the caller's account does. Nothing other people use goes with it: a team with
// other members passes to the one who joined first, and a project with other members is never
// deleted (a project the caller owns cannot be left, so it blocks the deletion instead).
struct DeletionPlan {
  std::vector<TeamRecord> deleted_teams;  // administered, nobody else in them
  struct Transfer {
    TeamRecord team;
    TeamMemberRecord new_admin;
  };
  std::vector<Transfer> transferred_teams;  // administered, passed to the member who joined first
  std::vector<ProjectRecord> deleted_projects;  // nobody but the caller is a member
  std::vector<ProjectRecord> blocking;          // would be deleted but others are members: refuse
  std::vector<PendingReencryption>
      reencrypt;                     // others', shared, with values encrypted to the caller
  std::vector<ProjectRecord> leave;  // others', without values: only the membership goes
};

[[nodiscard]] std::expected<DeletionPlan, ApiError> plan_deletion(Context& context) {
  const std::string& me = context.caller->id;
  DeletionPlan plan;
  auto teams = context.tx.teams_administered_by(me);
  if (!teams) return std::unexpected(from_storage(teams.error()));
  for (auto& team : *teams) {
    auto members = context.tx.team_members(team.id);
    if (!members) return std::unexpected(from_storage(members.error()));
    const auto next = std::ranges::find_if(
        *members, [&](const TeamMemberRecord& m) { return m.person_id != me; });
    if (next != members->end()) {
      plan.transferred_teams.push_back({std::move(team), *next});
    } else {
      plan.deleted_teams.push_back(std::move(team));
    }
  }
  // The projects of a team that goes, whether or not the caller is on them.
  std::set<std::string> seen;
  for (const auto& team : plan.deleted_teams) {
    auto projects = context.tx.projects_in_team(team.id);
    if (!projects) return std::unexpected(from_storage(projects.error()));
    for (auto& project : *projects) {
      auto members = context.tx.project_members(project.id);
      if (!members) return std::unexpected(from_storage(members.error()));
      const bool others =
          std::ranges::any_of(*members, [&](const ProjectMember& m) { return m.person_id != me; });
      seen.insert(project.id);
      (others ? plan.blocking : plan.deleted_projects).push_back(std::move(project));
    }
  }
  auto mine = context.tx.projects_of(me);
  if (!mine) return std::unexpected(from_storage(mine.error()));
  for (auto& project : *mine) {
    if (seen.contains(project.id)) continue;
    auto members = context.tx.project_members(project.id);
    if (!members) return std::unexpected(from_storage(members.error()));
    const std::size_t others = members->size() - 1;
    if (project.owner_person_id == me) {
      (others > 0 ? plan.blocking : plan.deleted_projects).push_back(std::move(project));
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
  return relay_server::reencryption_required(
      plan.reencrypt,
      "Values in projects you share with others are still encrypted to your key. "
      "Re-encrypt them without your key and send them with the deletion.");
}

ApiError in_shared_projects(const DeletionPlan& plan) {
  return ApiError{409,
                  "account_in_shared_projects",
                  "Other people still use projects that would be deleted with your account: " +
                      quoted_list(plan.blocking) +
                      ". Delete those projects, or remove the other members from them, before "
                      "deleting your account.",
                  {{"projects", id_and_name_list(plan.blocking)}}};
}

json transferred_json(const DeletionPlan& plan) {
  json list = json::array();
  for (const auto& t : plan.transferred_teams) {
    json entry = id_and_name(t.team.id, t.team.name);
    entry["new_admin_person_id"] = t.new_admin.person_id;
    list.push_back(std::move(entry));
  }
  return list;
}

json teams_json(const std::vector<TeamRecord>& teams) {
  json list = json::array();
  for (const auto& team : teams) list.push_back(id_and_name(team.id, team.name));
  return list;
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
      return std::unexpected(
          ApiError{409, "public_key_taken", "That public key already belongs to another person."});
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
      // A value prepared against the old key must not land after the change.
      LW_ENSURE(mark_members_changed(context.tx, project));
      LW_TRY(count, context.tx.value_count(project.id));
      if (count == 0) continue;
      awaiting.push_back(id_and_name(project.id, project.name));
      LW_TRY(members, context.tx.project_members(project.id));
      for (const auto& m : members) {
        if (m.person_id == me) continue;
        auto [entry, inserted] =
            notify.try_emplace(m.person_id, m.email, std::vector<std::string>());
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

// What DELETE /people/me would do now, changing nothing.
Outcome handle_deletion_preview(Context& context) {
  LW_REQUIRE(plan, plan_deletion(context));
  json reencryption = json::array();
  for (const auto& r : plan.reencrypt) {
    json entry = id_and_name(r.project.id, r.project.name);
    entry["expected_version"] = r.project.encryption_version;
    reencryption.push_back(std::move(entry));
  }
  return Reply{200,
               {{"deleted_projects", id_and_name_list(plan.deleted_projects)},
                {"deleted_teams", teams_json(plan.deleted_teams)},
                {"transferred_teams", transferred_json(plan)},
                {"blocking_projects", id_and_name_list(plan.blocking)},
                {"reencryption_projects", std::move(reencryption)}}};
}

// Deletes the caller's account in one transaction, taking nothing that someone else uses (see
// DeletionPlan). A project that others use and that would go with it stops the request
// ("account_in_shared_projects"). Shared projects whose values are encrypted to the caller need
// a re-encryption without them, sent with the request at each project's current version;
// without one the answer lists them ("reencryption_required"). Every check runs before the
// first write.
Outcome handle_delete_me(Context& context) {
  LW_REQUIRE(body, parse_delete_account_body(context.body));
  LW_REQUIRE(plan, plan_deletion(context));
  if (!plan.blocking.empty()) return std::unexpected(in_shared_projects(plan));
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
    LW_ENSURE(mark_members_changed(context.tx, project));
  }
  for (const auto& project : plan.deleted_projects) {
    LW_CHECK(context.tx.delete_project(project.id));
  }
  for (const auto& t : plan.transferred_teams) {
    LW_CHECK(context.tx.set_team_admin(t.team.id, t.new_admin.person_id));
    context.mail.push_back(team_transfer_mail(t.new_admin.email, t.team.name, *context.caller));
  }
  for (const auto& team : plan.deleted_teams) {
    LW_CHECK(context.tx.delete_team(team.id));
  }
  // Tokens, team and project memberships and the invitations they sent go with the person.
  LW_CHECK(context.tx.delete_person(me));
  return Reply{200,
               {{"deleted_teams", teams_json(plan.deleted_teams)},
                {"deleted_projects", id_and_name_list(plan.deleted_projects)},
                {"transferred_teams", transferred_json(plan)}}};
}

}  // namespace lockwell::relay_server
