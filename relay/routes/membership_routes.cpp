// Membership changes. Each one carries a complete re-encryption of the project's values and the
// encryption_version the client read; membership, every ciphertext and the new version are
// written in the request's one transaction, after every check has passed, or not at all.

#include <algorithm>

#include "relay/routes/reencryption.h"
#include "relay/routes/requests.h"
#include "relay/routes/route_support.h"
#include "relay/routes/validation.h"
#include "relay/storage/ids.h"

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

ApiError owner_only() {
  return {403, "owner_only", "Only the project owner can change who is on a project."};
}

Outcome membership_reply(Context& context, ProjectRecord project) {
  ++project.encryption_version;
  auto members = context.tx.project_members(project.id);
  if (!members) return std::unexpected(from_storage(members.error()));
  json list = json::array();
  for (const auto& m : *members) {
    list.push_back({{"person_id", m.person_id},
                    {"email", m.email},
                    {"name", m.name},
                    {"public_key", m.public_key}});
  }
  return Reply{200,
               {{"project", project_json(project)},
                {"members", std::move(list)},
                {"encryption_version", project.encryption_version}}};
}

}  // namespace

// Adds a person of the project's team (the owner only). Adding someone who is already a member
// re-encrypts without changing the membership: that is how access is restored after a key
// rotation, and any member may do it (whoever can open every value; the client checks that),
// since the owner may be the one whose key changed.
Outcome handle_add_member(Context& context) {
  LW_REQUIRE(project, project_for_member(context, context.params[0]));
  const bool owner = project.owner_person_id == context.caller->id;
  LW_REQUIRE(body, parse_add_member_body(context.body));
  const std::string& person_id = *body.person_id;
  LW_TRY(members, context.tx.project_members(project.id));
  const bool already = std::ranges::any_of(
      members, [&](const ProjectMember& m) { return m.person_id == person_id; });
  if (!owner && !already) return std::unexpected(owner_only());
  LW_TRY(in_team, context.tx.team_membership(project.team_id, person_id));
  if (!in_team && !already) {
    return std::unexpected(
        ApiError{422, "not_in_team", "Only members of the project's team can be added to it."});
  }
  const std::size_t new_count = members.size() + (already ? 0 : 1);
  LW_ENSURE(check_reencryption(context.tx, project, body, new_count));

  if (!already) LW_CHECK(context.tx.add_project_member(project.id, person_id));
  LW_ENSURE(apply_reencryption(context.tx, project, body));
  return membership_reply(context, std::move(project));
}

// The owner removes anyone but themselves; any other member may remove only themselves
// (leaving the project).
Outcome handle_remove_member(Context& context) {
  LW_REQUIRE(project, project_for_member(context, context.params[0]));
  const std::string& person_id = context.params[1];
  const bool leaving = person_id == context.caller->id;
  if (project.owner_person_id != context.caller->id && !leaving) {
    return std::unexpected(owner_only());
  }
  LW_REQUIRE(body, parse_remove_member_body(context.body));
  if (person_id == project.owner_person_id) {
    return std::unexpected(
        ApiError{422, "owner_cannot_be_removed",
                 leaving ? "You own this project, so you cannot leave it. Delete it instead."
                         : "The project's owner cannot be removed from it."});
  }
  LW_TRY(members, context.tx.project_members(project.id));
  const bool member = std::ranges::any_of(
      members, [&](const ProjectMember& m) { return m.person_id == person_id; });
  if (!member) return std::unexpected(not_found("That person is not a member of this project."));
  LW_ENSURE(check_reencryption(context.tx, project, body, members.size() - 1));

  LW_CHECK(context.tx.remove_project_member(project.id, person_id));
  LW_ENSURE(apply_reencryption(context.tx, project, body));
  return membership_reply(context, std::move(project));
}

}  // namespace lockwell::relay_server
