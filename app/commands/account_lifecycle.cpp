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
#include "app/commands/key_rotation.h"
#include "app/commands/keychain_access.h"
#include "app/commands/leaving.h"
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

// After the relay deleted the account nothing of it may stay here, so every step runs whatever
// the others did, and none can fail the command.
void remove_local_account(const config::Config& config) {
  core::Keychain store = keychain();
  (void)store.delete_identity(config.person_id);
  (void)store.delete_pending(config.person_id);  // left by a rotation that never finished
  (void)store.delete_token(config.person_id);
  std::error_code ignored;
  std::filesystem::remove(config::config_dir() / "config.json", ignored);
  clear_caches();
}

CommandResult run_reset_account(const Args&) { return reset_account(); }
CommandResult run_deletion_preview(const Args&) { return account_deletion_preview(); }
CommandResult run_delete_account(const Args&) { return delete_account(); }

const Command kLifecycleCommands[] = {
    {.name = "reset_account", .args = {}, .runs_on = RunsOn::kInline, .handler = run_reset_account},
    {.name = "account_deletion_preview",
     .args = {},
     .runs_on = RunsOn::kInline,
     .handler = run_deletion_preview},
    {.name = "delete_account",
     .args = {},
     .runs_on = RunsOn::kInline,
     .handler = run_delete_account},
};

}  // namespace

std::span<const Command> account_lifecycle_commands() { return kLifecycleCommands; }

CommandResult reset_account() { return rotate_key(); }

CommandResult account_deletion_preview() {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = account->relay.get("/people/me/deletion");
  if (!reply) return std::unexpected(relay_client::explain(std::move(reply.error())));
  return std::move(*reply);
}

CommandResult delete_account() {
  auto account = open_account();
  if (!account) return std::unexpected(std::move(account.error()));

  // Values that do not open with this Mac's key are carried over: see leaving.h.
  auto deleted = delete_with_reencryptions(*account, "/people/me");
  if (!deleted) return std::unexpected(std::move(deleted.error()));

  remove_local_account(account->config);
  return std::move(*deleted);
}

}  // namespace lockwell::commands
