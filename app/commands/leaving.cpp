/*
 * Takes the configured person off a project or a team. Each affected project's values are
 * re-encrypted for the members who remain, and those re-encryptions are sent with the removal
 * request. reencrypt_without_me reads a project's values, drops the person from its members and
 * re-encrypts under the identity lock. leave_project sends one DELETE with that result. leave_team
 * goes through delete_with_reencryptions, which first tries an empty DELETE; when the relay
 * answers reencryption_required, it builds every demanded project's map with reencrypt_demanded
 * before anything is sent. When those maps together exceed the relay's body limit, each project is
 * left on its own request before the final DELETE.
 */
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

// Used for display names: a missing or non-string value becomes the fallback, such as "?".
std::string text_or(const ordered_json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

// A value that does not open is carried over, so the decryption text is never used.
std::string unused_cannot_decrypt(const std::string& name) {
  return "Cannot re-encrypt \"" + name + "\"";
}
std::string could_not_reencrypt(const std::string& core_message) {
  return "Could not re-encrypt: " + core_message;
}
constexpr ReencryptionTexts kLeavingTexts{unused_cannot_decrypt, could_not_reencrypt};

// The relay reads at most 10 MiB of a request body.
constexpr std::size_t kLargestRequestBody = 10 * 1024 * 1024;

CommandResult run_leave_project(const Args& args) { return leave_project(args.text("projectId")); }
CommandResult run_leave_team(const Args& args) { return leave_team(args.text("teamId")); }

// Each command runs inline and takes a single text argument; leaving_commands exposes this table.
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
  // Only members whose person_id equals the configured person are skipped. Every other element,
  // including one without a string person_id, is kept for recipients_of to judge.
  ordered_json remaining = ordered_json::array();
  const ordered_json& members = member_of(project, "members");
  if (members.is_array()) {
    for (const ordered_json& member : members) {
      const ordered_json& id = member_of(member, "person_id");
      if (id.is_string() && id.get_ref<const std::string&>() == account.config.person_id) continue;
      remaining.push_back(member);
    }
  }
  // When members is not an array it goes to recipients_of as it stands, so recipients_of decides
  // what a malformed list means.
  auto recipients = recipients_of(members.is_array() ? remaining : members);
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  // Example: when the caller is a project's only member, remaining is empty, so this refusal comes
  // back before the values are read.
  if (recipients->empty()) {
    const std::string name = text_or(member_of(member_of(project, "project"), "name"), "?");
    return std::unexpected("Project \"" + name + "\" would have no members left. Delete it first.");
  }

  // The values are read only after the member check, so a refused leave sends no further request.
  auto values = account.relay.get(relay_client::project_path(project_id) + "/keys");
  if (!values) return std::unexpected(relay_client::explain(std::move(values.error())));
  if (auto usable = check_value_list(*values); !usable) return std::unexpected(usable.error());
  // The identity lock is held for this project's cryptography only, never across a request.
  auto map = with_identity(account.config.person_id, [&](const core::Identity& identity) {
    return reencrypt_all(member_of(*values, "keys"), identity, *recipients, default_workers(),
                         kLeavingTexts, Unreadable::kCarryOver);
  });
  if (!map) return std::unexpected(std::move(map.error()));
  // The version is passed on as read, and the callers later send it as expected_version.
  return SelfRemoval{to_json(*map), json(member_of(*values, "encryption_version"))};
}

std::expected<SelfRemoval, std::string> reencrypt_without_me(const Account& account,
                                                             std::string_view project_id) {
  auto project = account.relay.get(relay_client::project_path(project_id));
  if (!project) return std::unexpected(relay_client::explain(std::move(project.error())));
  return reencrypt_without_me(account, project_id, *project);
}

std::expected<json, std::string> reencrypt_demanded(const Account& account,
                                                    const ordered_json& demanded) {
  // Every project is finished before the next is read, and nothing is sent before all are.
  json entries = json::object();
  // A missing or non-array list gives an empty object, which then goes out as {"projects": {}}.
  if (!demanded.is_array()) return entries;
  for (const ordered_json& item : demanded) {
    const std::string id = text_of(member_of(item, "id"));
    auto removal = reencrypt_without_me(account, id);
    if (!removal) return std::unexpected(std::move(removal.error()));
    // Entries are keyed by id, so a project listed twice keeps only the map from its last
    // appearance.
    entries[id] = {{"expected_version", json(member_of(item, "expected_version"))},
                   {"keys", std::move(removal->keys)}};
  }
  return entries;
}

std::expected<ordered_json, std::string> delete_with_reencryptions(const Account& account,
                                                                   const std::string& path) {
  // The first attempt sends an empty object. Any refusal other than reencryption_required returns
  // the relay's raw message, not an explained one.
  auto done = account.relay.delete_with_body(path, json::object());
  if (done) return std::move(*done);
  if (done.error().code != "reencryption_required") {
    return std::unexpected(std::move(done.error().message));
  }
  // The refusal's body lists the projects to re-encrypt. The same list drives both the maps and
  // the split requests below.
  const ordered_json demanded = member_of(done.error().body, "projects");
  auto entries = reencrypt_demanded(account, demanded);
  if (!entries) return std::unexpected(std::move(entries.error()));

  json body = {{"projects", std::move(*entries)}};
  ordered_json left_first = ordered_json::array();
  // Example: three projects whose maps are about 4 MiB each make a body over the 10 MiB limit, so
  // each is left alone and the final request carries an empty object.
  if (body.dump().size() > kLargestRequestBody) {
    // Each project alone fits in a request (its whole value list is smaller than the limit),
    // so the projects are left one request at a time, and the request that wanted them then
    // finds nothing left to re-encrypt.
    for (const ordered_json& item : demanded) {
      const std::string id = text_of(member_of(item, "id"));
      // Each per-project request carries that project's {expected_version, keys} entry, the same
      // body leave_project sends.
      auto left = account.relay.delete_with_body(
          relay_client::project_path(id) + "/members/" +
              relay_client::encode_path_value(account.config.person_id),
          body["projects"][id]);
      // A failure here ends the run with the earlier projects already left; the final request is
      // not sent.
      if (!left) return std::unexpected(relay_client::explain(std::move(left.error())));
      left_first.push_back({{"id", id}, {"name", member_of(item, "name")}});
    }
    body = json::object();
  }
  done = account.relay.delete_with_body(path, body);
  if (!done) return std::unexpected(relay_client::explain(std::move(done.error())));
  // The projects left on their own still count among the ones this request left.
  if (ordered_json* listed = done->contains("left_projects") ? &(*done)["left_projects"] : nullptr;
      listed != nullptr && listed->is_array()) {
    // When the reply has no left_projects array, the projects left first are not added to the
    // reply.
    for (ordered_json& project : left_first) listed->push_back(std::move(project));
  }
  return std::move(*done);
}

CommandResult leave_project(std::string_view project_id) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  const std::string path = relay_client::project_path(project_id);
  auto project = account->relay.get(path);
  if (!project) return std::unexpected(relay_client::explain(std::move(project.error())));
  const ordered_json& record = member_of(*project, "project");
  const std::string name = text_or(member_of(record, "name"), "?");
  // The owner check uses the same project reply that reencrypt_without_me reuses, so the project
  // is read only once.
  if (text_of(member_of(record, "owner_person_id")) == account->config.person_id) {
    return std::unexpected("You own \"" + name +
                           "\", so you cannot leave it. Delete the project instead.");
  }
  auto removal = reencrypt_without_me(*account, project_id, *project);
  if (!removal) return std::unexpected(std::move(removal.error()));
  // The person's id is path-encoded; the body pairs the version read with the values and the
  // re-encryption map.
  auto left = account->relay.delete_with_body(
      path + "/members/" + relay_client::encode_path_value(account->config.person_id),
      json{{"expected_version", std::move(removal->encryption_version)},
           {"keys", std::move(removal->keys)}});
  if (!left) return std::unexpected(relay_client::explain(std::move(left.error())));
  ordered_json answer = ordered_json::object();
  // id is copied from the relay's record as it stands, while name falls back to "?".
  answer["left"] = {{"id", member_of(record, "id")}, {"name", name}};
  return answer;
}

CommandResult leave_team(std::string_view team_id) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  // Both the team id and the person id are path-encoded into the DELETE path.
  return delete_with_reencryptions(
      *account, "/teams/" + relay_client::encode_path_value(team_id) + "/members/" +
                    relay_client::encode_path_value(account->config.person_id));
}

}  // namespace lockwell::commands
