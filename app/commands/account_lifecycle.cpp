#include "app/commands/account_lifecycle.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/command_groups.h"
#include "app/commands/keychain_access.h"
#include "app/commands/membership.h"
#include "app/commands/recipients.h"
#include "app/commands/reply_fields.h"
#include "app/config/config.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"
#include "core/identity.h"

namespace lockwell::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string text_or(const ordered_json& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

std::string cannot_reencrypt(const std::string& name) {
  return "Cannot re-encrypt \"" + name + "\": it will not open with this Mac's key.";
}
std::string could_not_reencrypt(const std::string& core_message) {
  return "Could not re-encrypt: " + core_message;
}
constexpr ReencryptionTexts kDeletionTexts{cannot_reencrypt, could_not_reencrypt};

// One demanded project re-encrypted for its members without this account's key: its entry of
// the final deletion request, {"expected_version", "keys"}.
std::expected<json, std::string> reencrypt_without_me(const Account& account,
                                                      const ordered_json& demanded) {
  const std::string id = text_of(member_of(demanded, "id"));
  const std::string path = relay::project_path(id);

  auto project = account.relay.get(path);
  if (!project) return std::unexpected(relay::explain(std::move(project.error())));
  auto recipients = recipients_of(member_of(*project, "members"));
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  if (const auto& mine = account.config.public_key) {
    std::erase_if(*recipients, [&](const core::Recipient& r) { return r.as_str() == *mine; });
  }
  if (recipients->empty()) {
    const std::string name = text_or(member_of(member_of(*project, "project"), "name"), "?");
    return std::unexpected("Project \"" + name + "\" would have no members left. Delete it first.");
  }

  auto values = account.relay.get(path + "/keys");
  if (!values) return std::unexpected(relay::explain(std::move(values.error())));
  if (auto usable = check_value_list(*values); !usable) return std::unexpected(usable.error());
  // The identity lock is held for this project's cryptography only, never across a request.
  auto map = with_identity(account.config.person_id, [&](const core::Identity& identity) {
    return reencrypt_all(member_of(*values, "keys"), identity, *recipients, default_workers(),
                         kDeletionTexts);
  });
  if (!map) return std::unexpected(std::move(map.error()));

  json entry = json::object();
  entry["expected_version"] = json(member_of(demanded, "expected_version"));
  entry["keys"] = to_json(*map);
  return entry;
}

// After the relay deleted the account nothing of it may stay here, so every step runs whatever
// the others did, and none can fail the command.
void remove_local_account(const config::Config& config) {
  core::Keychain store = keychain();
  (void)store.delete_identity(config.person_id);
  (void)store.delete_token(config.person_id);
  std::error_code ignored;
  std::filesystem::remove(config::config_dir() / "config.json", ignored);
  clear_caches();
}

Answer run_reset_account(const Args&) { return reset_account(); }
Answer run_delete_account(const Args&) { return delete_account(); }

const Command kLifecycleCommands[] = {
    {.name = "reset_account", .args = {}, .runs_on = RunsOn::kInline, .handler = run_reset_account},
    {.name = "delete_account",
     .args = {},
     .runs_on = RunsOn::kInline,
     .handler = run_delete_account},
};

}  // namespace

std::span<const Command> account_lifecycle_commands() { return kLifecycleCommands; }

Answer reset_account() {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));

  // Wiped by its destructor on every path out of this function.
  const core::Identity identity = core::Identity::generate();
  const std::string public_key = identity.recipient().as_str();

  auto reply = account->relay.post("/people/me/rotate-key", json{{"public_key", public_key}});
  if (!reply) return std::unexpected(relay::explain(std::move(reply.error())));

  if (auto stored = keychain().store(account->config.person_id, identity); !stored) {
    return std::unexpected("Keychain: " + stored.error().message());
  }
  config::Config updated = account->config;
  updated.public_key = public_key;
  if (auto saved = config::save(updated); !saved) {
    return std::unexpected("Could not save config: " + saved.error());
  }
  clear_caches();
  return std::move(*reply);
}

Answer delete_account() {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));

  auto deleted = account->relay.delete_with_body("/people/me", json::object());
  if (!deleted) {
    if (deleted.error().code != "reencryption_required") {
      return std::unexpected(std::move(deleted.error().message));
    }
    // Every project is finished before the next is read, and nothing is sent before all are.
    json reencryptions = json::object();
    const ordered_json& projects = member_of(deleted.error().body, "projects");
    if (projects.is_array()) {
      for (const ordered_json& demanded : projects) {
        auto entry = reencrypt_without_me(*account, demanded);
        if (!entry) return std::unexpected(std::move(entry.error()));
        reencryptions[text_of(member_of(demanded, "id"))] = std::move(*entry);
      }
    }
    deleted = account->relay.delete_with_body("/people/me", json{{"projects", reencryptions}});
    if (!deleted) return std::unexpected(relay::explain(std::move(deleted.error())));
  }

  remove_local_account(account->config);
  return std::move(*deleted);
}

}  // namespace lockwell::commands
