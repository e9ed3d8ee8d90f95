/*
 * Turns each team command into a single relay request. A run_* adapter reads named arguments out
 * of Args, and the public function loads the configuration and builds the path and body. send then
 * obtains the relay client and makes the request. Every team path starts from team_path, with ids
 * and addresses passed through encode_path_value. Failure decides whether a relay error is
 * reworded by relay_client::explain or given as its own message. The seven entries of
 * kTeamCommands, answered by team_commands, all run inline.
 */
#include "app/commands/teams.h"

#include <utility>

#include "app/commands/account_opening.h"
#include "app/commands/command_groups.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

using nlohmann::json;
using relay_client::Relay;
using relay_client::RelayError;
using relay_client::RelayReply;
using relay_client::RelayResult;

// kExplained passes the whole error to relay_client::explain; kRelayMessage keeps only the error's
// message field.
enum class Failure { kExplained, kRelayMessage };

// The steps every team command shares once its body is made: the relay client for the
// configured person, the one request, the reply unchanged or the failure worded as asked.
template <typename Request>
CommandResult send(const config::Config& config, Failure failure, Request&& request) {
  // The client is made only here, after the caller has built its path and body, so
  // invite_to_team's address check fails before any client exists.
  auto client = relay_for(config);
  if (!client) return std::unexpected(std::move(client.error()));
  // The request lambdas capture path and body by reference; this is sound because send returns
  // before the caller's locals end.
  RelayResult<RelayReply> reply = request(*client);
  if (!reply) {
    if (failure == Failure::kExplained)
      return std::unexpected(relay_client::explain(std::move(reply.error())));
    return std::unexpected(std::move(reply.error().message));
  }
  // On success the relay's reply is answered as received.
  return std::move(*reply);
}

// Team paths are "/teams/" followed by the id as encode_path_value renders it.
std::string team_path(std::string_view team_id) {
  return "/teams/" + relay_client::encode_path_value(team_id);
}

CommandResult run_list_teams(const Args&) { return list_teams(); }
CommandResult run_team_members(const Args& args) { return team_members(args.text("teamId")); }
// Argument names here must match those listed for update_team in kTeamCommands.
CommandResult run_update_team(const Args& args) {
  return update_team(args.text("teamId"), args.optional_text("name"),
                     args.flag("membersCanManagePeople"), args.flag("membersCanManageProjects"));
}
CommandResult run_set_my_name(const Args& args) { return set_my_name(args.text("name")); }
CommandResult run_set_member_permissions(const Args& args) {
  return set_member_permissions(args.text("teamId"), args.text("personId"),
                                args.flag("canManagePeople"), args.flag("canManageProjects"));
}
CommandResult run_invite_to_team(const Args& args) {
  return invite_to_team(args.text("teamId"), args.text("email"));
}
CommandResult run_revoke_invite(const Args& args) {
  return revoke_invite(args.text("teamId"), args.text("email"));
}

// Each entry names a command, the arguments its handler reads and their kinds, and where it runs;
// all seven run inline.
const Command kTeamCommands[] = {
    {.name = "list_teams", .args = {}, .runs_on = RunsOn::kInline, .handler = run_list_teams},
    {.name = "team_members",
     .args = {{"teamId", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = run_team_members},
    {.name = "update_team",
     .args = {{"teamId", ArgKind::kText},
              {"name", ArgKind::kOptionalText},
              {"membersCanManagePeople", ArgKind::kOptionalFlag},
              {"membersCanManageProjects", ArgKind::kOptionalFlag}},
     .runs_on = RunsOn::kInline,
     .handler = run_update_team},
    {.name = "set_my_name",
     .args = {{"name", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = run_set_my_name},
    {.name = "set_member_permissions",
     .args = {{"teamId", ArgKind::kText},
              {"personId", ArgKind::kText},
              {"canManagePeople", ArgKind::kOptionalFlag},
              {"canManageProjects", ArgKind::kOptionalFlag}},
     .runs_on = RunsOn::kInline,
     .handler = run_set_member_permissions},
    {.name = "invite_to_team",
     .args = {{"teamId", ArgKind::kText}, {"email", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = run_invite_to_team},
    {.name = "revoke_invite",
     .args = {{"teamId", ArgKind::kText}, {"email", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = run_revoke_invite},
};

}  // namespace

std::span<const Command> team_commands() { return kTeamCommands; }

CommandResult list_teams() {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  return send(*config, Failure::kExplained, [](const Relay& r) { return r.get("/teams"); });
}

CommandResult team_members(std::string_view team_id) {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // Built before send so the capturing lambda refers to a string that outlives the request.
  const std::string path = team_path(team_id) + "/members";
  return send(*config, Failure::kExplained, [&](const Relay& r) { return r.get(path); });
}

CommandResult update_team(std::string_view team_id, const std::optional<std::string>& name,
                          std::optional<bool> members_can_manage_people,
                          std::optional<bool> members_can_manage_projects) {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // Starts as an object, so with no argument given the body is {} rather than JSON null.
  json body = json::object();
  // The name goes out untrimmed, unlike set_my_name.
  if (name) body["name"] = *name;
  if (members_can_manage_people) body["members_can_manage_people"] = *members_can_manage_people;
  if (members_can_manage_projects) {
    body["members_can_manage_projects"] = *members_can_manage_projects;
  }
  const std::string path = team_path(team_id);
  return send(*config, Failure::kRelayMessage, [&](const Relay& r) { return r.patch(path, body); });
}

CommandResult set_my_name(std::string_view name) {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // Trimmed first, so a name of only spaces is sent as "".
  const json body = {{"name", std::string(core::trim(name))}};
  return send(*config, Failure::kRelayMessage,
              [&](const Relay& r) { return r.patch("/people/me", body); });
}

CommandResult set_member_permissions(std::string_view team_id, std::string_view person_id,
                                     std::optional<bool> can_manage_people,
                                     std::optional<bool> can_manage_projects) {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  json body = json::object();
  if (can_manage_people) body["can_manage_people"] = *can_manage_people;
  if (can_manage_projects) body["can_manage_projects"] = *can_manage_projects;
  // Team id and person id are each encoded on their own, so neither can add a segment to the
  // other.
  const std::string path =
      team_path(team_id) + "/members/" + relay_client::encode_path_value(person_id);
  return send(*config, Failure::kRelayMessage, [&](const Relay& r) { return r.patch(path, body); });
}

std::optional<std::string> normalise_invitation_address(std::string_view email) {
  std::string address(core::trim(email));
  for (char& c : address) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (address.find('@') == std::string::npos) return std::nullopt;
  return address;
}

CommandResult invite_to_team(std::string_view team_id, std::string_view email) {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  auto address = normalise_invitation_address(email);
  // Rejected before send, so no relay client is made and nothing reaches the relay.
  if (!address) return std::unexpected(std::string("That doesn't look like an email address."));
  const json body = {{"email", *address}};
  const std::string path = team_path(team_id) + "/invites";
  return send(*config, Failure::kRelayMessage, [&](const Relay& r) { return r.post(path, body); });
}

CommandResult revoke_invite(std::string_view team_id, std::string_view email) {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // Trimmed but not lower-cased as invite_to_team does, so an address typed in another case than
  // it was invited with yields a different path.
  const std::string path =
      team_path(team_id) + "/invites/" + relay_client::encode_path_value(core::trim(email));
  return send(*config, Failure::kRelayMessage,
              [&](const Relay& r) { return r.delete_with_body(path, json::object()); });
}

}  // namespace lockwell::commands
