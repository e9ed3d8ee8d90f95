/*
 * Runs the project commands: listing, creating and deleting projects, showing a project with its
 * values decrypted, and setting or deleting a value. Each command opens the account, or only the
 * config for creation, and makes its relay requests. Relay failures come back either passed
 * through explain or as the relay's raw message. Decryption goes through open_values, which splits
 * the key list over threads with for_each_chunk and fills one slot per index, so detail_keys can
 * pair each element with its value by position. kCommands ties command names and argument kinds to
 * thin run_ wrappers, exposed through project_commands.
 */
#include "app/commands/projects.h"

#include <optional>
#include <vector>

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/command_groups.h"
#include "app/commands/recipients.h"
#include "app/commands/reply_fields.h"
#include "app/commands/value_writes.h"
#include "app/parallel/work_split.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"
#include "app/text/unicode_text.h"
#include "core/age.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using relay_client::explain;
using relay_client::key_path;
using relay_client::project_path;

// Decrypts one element's string "ciphertext"; nullopt when it has none or it does not open.
std::optional<core::SecretString> open_value(const ordered_json& item,
                                             const core::Identity& identity,
                                             core::DecryptHint& hint) {
  const ordered_json& ciphertext = member_of(item, "ciphertext");
  // A ciphertext that is missing or not a string gives nullopt before any decryption is attempted.
  if (!ciphertext.is_string()) return std::nullopt;
  // The hint is shared by every call within one chunk, carrying what one decryption learns on to
  // the next.
  auto plaintext = core::decrypt_from_b64(text_of(ciphertext), identity, &hint);
  if (!plaintext) return std::nullopt;
  // Invalid UTF-8 in the plaintext comes out as U+FFFD rather than failing, so the value still
  // counts as readable.
  return to_text_lossy(plaintext->view());  // plaintext wipes itself on return
}

CommandResult run_list(const Args&) { return list_projects(); }
CommandResult run_create(const Args& args) { return create_project(args.text("name")); }
CommandResult run_detail(const Args& args) { return project_detail(args.text("projectId")); }
CommandResult run_delete(const Args& args) { return delete_project(args.text("projectId")); }
CommandResult run_set_key(const Args& args) {
  return set_key(args.text("projectId"), args.text("name"), args.secret_text("value"));
}
CommandResult run_delete_key(const Args& args) {
  return delete_key(args.text("projectId"), args.text("name"));
}

// Every command runs inline. "value" is declared as text, but run_set_key reads it with
// secret_text.
const Command kCommands[] = {
    {"list_projects", {}, RunsOn::kInline, run_list},
    {"project_detail", {{"projectId", ArgKind::kText}}, RunsOn::kInline, run_detail},
    {"create_project", {{"name", ArgKind::kText}}, RunsOn::kInline, run_create},
    {"delete_project", {{"projectId", ArgKind::kText}}, RunsOn::kInline, run_delete},
    {"set_key",
     {{"projectId", ArgKind::kText}, {"name", ArgKind::kText}, {"value", ArgKind::kText}},
     RunsOn::kInline,
     run_set_key},
    {"delete_key",
     {{"projectId", ArgKind::kText}, {"name", ArgKind::kText}},
     RunsOn::kInline,
     run_delete_key},
};

}  // namespace

std::span<const Command> project_commands() { return kCommands; }

std::vector<std::optional<core::SecretString>> open_values(const ordered_json& keys,
                                                           const core::Identity& identity,
                                                           std::size_t workers) {
  std::vector<std::optional<core::SecretString>> values;
  // A non-array list returns an empty vector; detail_keys checks is_array itself first, so its
  // indexed loop never meets a shorter vector.
  if (!keys.is_array()) return values;
  // The vector is sized before the split, so each thread writes only its own indices without
  // locking, and results stay in list order for any worker count.
  values.resize(keys.size());
  for_each_chunk(keys.size(), workers, [&](std::size_t begin, std::size_t end) {
    core::DecryptHint hint;  // one per thread: the stanza position is learned per chunk
    for (std::size_t i = begin; i < end; ++i) values[i] = open_value(keys[i], identity, hint);
  });
  return values;
}

ordered_json detail_keys(const ordered_json& keys, const core::Identity& identity,
                         std::size_t workers) {
  ordered_json entries = ordered_json::array();
  if (!keys.is_array()) return entries;
  // This relies on values having exactly one slot per element of keys.
  const auto values = open_values(keys, identity, workers);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ordered_json& item = keys[i];
    ordered_json entry = ordered_json::object();
    const ordered_json name = member_of(item, "name");
    // A name that is missing or not a string becomes "" instead of failing the detail.
    entry["name"] = name.is_string() ? name : ordered_json("");
    entry["updated_at"] = member_of(item, "updated_at");
    if (values[i]) {
      // The decrypted text is copied into the reply JSON as an ordinary string.
      entry["value"] = std::string(values[i]->view());
      entry["readable"] = true;
    } else {
      entry["value"] = nullptr;
      entry["readable"] = false;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

CommandResult list_projects() {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = account->relay.get("/projects");
  if (!reply) return std::unexpected(explain(std::move(reply.error())));
  return std::move(*reply);
}

CommandResult create_project(std::string_view name) {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string_view trimmed = core::trim(name);
  // A name that is blank after trimming fails before any relay request; the trimmed form is what
  // gets sent.
  if (trimmed.empty()) return std::unexpected("Give the project a name.");
  auto client = relay_for(*config);
  if (!client) return std::unexpected(std::move(client.error()));
  auto reply = client->post("/projects", {{"name", trimmed}});
  // Unlike the other commands, this returns the relay's raw message rather than passing it through
  // explain.
  if (!reply) return std::unexpected(std::move(reply.error().message));
  return std::move(*reply);
}

CommandResult project_detail(std::string_view project_id) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto project = account->relay.get(project_path(project_id));
  if (!project) return std::unexpected(explain(std::move(project.error())));
  auto key_reply = account->relay.get(project_path(project_id) + "/keys");
  if (!key_reply) return std::unexpected(explain(std::move(key_reply.error())));
  // A key reply that check_value_list rejects ends the command before the identity is used.
  if (auto usable = check_value_list(*key_reply); !usable) return std::unexpected(usable.error());

  const ordered_json& keys = member_of(*key_reply, "keys");
  // Both relay reads finish before with_identity runs, so the identity is held only while
  // decrypting.
  auto entries = with_identity(account->config.person_id, [&](const core::Identity& identity) {
    return detail_keys(keys, identity, default_workers());
  });
  if (!entries) return std::unexpected(std::move(entries.error()));

  ordered_json detail = ordered_json::object();
  detail["project"] = member_of(*project, "project");
  detail["members"] = member_of(*project, "members");
  detail["keys"] = std::move(*entries);
  // The version comes from the same reply as the values, so it matches the ciphertexts shown.
  detail["encryption_version"] = member_of(*key_reply, "encryption_version");
  detail["me"] = account->config.person_id;
  return detail;
}

CommandResult delete_project(std::string_view project_id) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  // DELETE is sent with an empty JSON object as its body.
  auto reply = account->relay.delete_with_body(project_path(project_id), nlohmann::json::object());
  if (!reply) return std::unexpected(explain(std::move(reply.error())));
  return std::move(*reply);
}

CommandResult set_key(std::string_view project_id, std::string_view name,
                      const core::SecretString& value) {
  // The name and value are checked before the account is opened, so a rejected value costs no
  // relay request.
  if (auto problem = value_write_problem(name, value.view())) return std::unexpected(*problem);
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto basis = read_write_basis(*account, project_id);
  if (!basis) return std::unexpected(std::move(basis.error()));
  // Views the secret's bytes in place for encryption, without copying them into another buffer.
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(value.view().data()), value.size());
  return upload_value(*account, project_id, name, bytes, *basis, "Could not encrypt: ");
}

CommandResult delete_key(std::string_view project_id, std::string_view name) {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  return remove_value(*account, project_id, name);
}

}  // namespace lockwell::commands
