#include "app/commands/leaving.h"

#include <utility>

#include "app/commands/caches.h"
#include "app/commands/command_groups.h"
#include "app/commands/membership.h"
#include "app/commands/recipients.h"
#include "app/commands/reply_fields.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"

namespace lockwell::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string text_or(const ordered_json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

// A value that does not open is carried over, so the decryption text is never used.
std::string unused_cannot_decrypt(const std::string& name) { return "Cannot re-encrypt \"" + name + "\""; }
std::string could_not_reencrypt(const std::string& core_message) {
  return "Could not re-encrypt: " + core_message;
}
constexpr ReencryptionTexts kLeavingTexts{unused_cannot_decrypt, could_not_reencrypt};

Answer run_leave_project(const Args& args) { return leave_project(args.text("projectId")); }
Answer run_leave_team(const Args& args) { return leave_team(args.text("teamId")); }

const Command kLeavingCommands[] = {
    {.name = "leave_project",
     .args = {{"projectId", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = run_leave_project},
    {.name = "leave_team",
     .args = {{"teamId", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = run_leave_team},
};

}  // namespace

std::span<const Command> leaving_commands() { return kLeavingCommands; }

std::expected<SelfRemoval, std::string> reencrypt_without_me(const Account& account,
                                                             std::string_view project_id,
                                                             const ordered_json& project) {
  ordered_json remaining = ordered_json::array();
  const ordered_json& members = member_of(project, "members");
  if (members.is_array()) {
    for (const ordered_json& member : members) {
      const ordered_json& id = member_of(member, "person_id");
      if (id.is_string() && id.get_ref<const std::string&>() == account.config.person_id) continue;
      remaining.push_back(member);
    }
  }
  auto recipients = recipients_of(members.is_array() ? remaining : members);
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  if (recipients->empty()) {
    const std::string name = text_or(member_of(member_of(project, "project"), "name"), "?");
    return std::unexpected("Project \"" + name + "\" would have no members left. Delete it first.");
  }

  auto values = account.relay.get(relay::project_path(project_id) + "/keys");
  if (!values) return std::unexpected(relay::explain(std::move(values.error())));
  if (auto usable = check_value_list(*values); !usable) return std::unexpected(usable.error());
  // The identity lock is held for this project's cryptography only, never across a request.
  auto map = with_identity(account.config.person_id, [&](const core::Identity& identity) {
    return reencrypt_all(member_of(*values, "keys"), identity, *recipients, default_workers(),
                         kLeavingTexts, Unreadable::kCarryOver);
  });
  if (!map) return std::unexpected(std::move(map.error()));
  return SelfRemoval{to_json(*map), json(member_of(*values, "encryption_version"))};
}

std::expected<SelfRemoval, std::string> reencrypt_without_me(const Account& account,
                                                             std::string_view project_id) {
  auto project = account.relay.get(relay::project_path(project_id));
  if (!project) return std::unexpected(relay::explain(std::move(project.error())));
  return reencrypt_without_me(account, project_id, *project);
}

std::expected<json, std::string> reencrypt_demanded(const Account& account,
                                                    const ordered_json& demanded) {
  // Every project is finished before the next is read, and nothing is sent before all are.
  json entries = json::object();
  if (!demanded.is_array()) return entries;
  for (const ordered_json& item : demanded) {
    const std::string id = text_of(member_of(item, "id"));
    auto removal = reencrypt_without_me(account, id);
    if (!removal) return std::unexpected(std::move(removal.error()));
    entries[id] = {{"expected_version", json(member_of(item, "expected_version"))},
                   {"keys", std::move(removal->keys)}};
  }
  return entries;
}

Answer leave_project(std::string_view project_id) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  const std::string path = relay::project_path(project_id);
  auto project = account->relay.get(path);
  if (!project) return std::unexpected(relay::explain(std::move(project.error())));
  const ordered_json& record = member_of(*project, "project");
  const std::string name = text_or(member_of(record, "name"), "?");
  if (text_of(member_of(record, "owner_person_id")) == account->config.person_id) {
    return std::unexpected("You own \"" + name +
                           "\", so you cannot leave it. Delete the project instead.");
  }
  auto removal = reencrypt_without_me(*account, project_id, *project);
  if (!removal) return std::unexpected(std::move(removal.error()));
  auto left = account->relay.delete_with_body(
      path + "/members/" + relay::encode_path_value(account->config.person_id),
      json{{"expected_version", std::move(removal->encryption_version)},
           {"keys", std::move(removal->keys)}});
  if (!left) return std::unexpected(relay::explain(std::move(left.error())));
  ordered_json answer = ordered_json::object();
  answer["left"] = {{"id", member_of(record, "id")}, {"name", name}};
  return answer;
}

Answer leave_team(std::string_view team_id) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  const std::string path = "/teams/" + relay::encode_path_value(team_id) + "/members/" +
                           relay::encode_path_value(account->config.person_id);
  auto left = account->relay.delete_with_body(path, json::object());
  if (!left) {
    if (left.error().code != "reencryption_required") {
      return std::unexpected(std::move(left.error().message));
    }
    auto entries = reencrypt_demanded(*account, member_of(left.error().body, "projects"));
    if (!entries) return std::unexpected(std::move(entries.error()));
    left = account->relay.delete_with_body(path, json{{"projects", std::move(*entries)}});
    if (!left) return std::unexpected(relay::explain(std::move(left.error())));
  }
  return std::move(*left);
}

}  // namespace lockwell::commands
