#include "app/commands/key_rotation.h"

#include <optional>
#include <utility>

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/keychain_access.h"
#include "app/commands/reply_fields.h"
#include "app/relay/explain.h"
#include "core/identity.h"

namespace lockwell::commands {
namespace {

using nlohmann::json;

// Whether the rotation request certainly changed nothing on the relay: nothing was sent, or the
// relay itself answered with a refusal (its transaction did not commit). A missing or unreadable
// answer may follow a commit.
bool certainly_not_taken(const relay_client::RelayError& error) {
  if (error.code == "no_token" || error.code == "bad_request") return true;
  if (error.code == "unreachable" || error.code == "http_error") return false;
  return error.body.is_object() && error.body.contains("error");
}

// Makes identity this machine's key: the identity item, config.json, then the pending item goes
// and the caches are emptied. Stops at the first failure; the pending item then stays.
std::expected<void, std::string> promote(config::Config& config, const core::Identity& identity) {
  core::Keychain store = keychain();
  if (auto stored = store.store(config.person_id, identity); !stored) {
    return std::unexpected("Keychain: " + stored.error().message());
  }
  config::Config updated = config;
  updated.public_key = identity.recipient().as_str();
  if (auto saved = config::save(updated); !saved) {
    return std::unexpected("Could not save config: " + saved.error());
  }
  config = std::move(updated);
  (void)store.delete_pending(config.person_id);
  clear_caches();
  return {};
}

}  // namespace

CommandResult rotate_key() {
  // Not open_account: that would settle a pending rotation and this one would then make yet
  // another key. A retry is meant to finish the first.
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  auto client = relay_for(*config);
  if (!client) return std::unexpected(std::move(client.error()));
  auto account = std::optional<Account>(Account{std::move(*config), std::move(*client)});
  const std::string& person_id = account->config.person_id;
  core::Keychain store = keychain();

  // A rotation still pending here (its outcome unknown, the relay unreachable just now) is
  // retried with the same key: the relay may already hold it.
  auto kept = store.load_pending(person_id);
  // An item that holds no identity keeps nothing worth keeping: it is overwritten below.
  if (!kept && kept.error().kind() == core::ErrorKind::kInvalidIdentity) kept.emplace();
  if (!kept) return std::unexpected("Keychain: " + kept.error().message());
  const bool retry = kept->has_value();
  // Wiped by its destructor on every path out of this function.
  const core::Identity identity = retry ? std::move(**kept) : core::Identity::generate();
  if (!retry) {
    if (auto stored = store.store_pending(person_id, identity); !stored) {
      return std::unexpected("Keychain: " + stored.error().message());
    }
  }

  auto reply = account->relay.post("/people/me/rotate-key",
                                   json{{"public_key", identity.recipient().as_str()}});
  if (!reply) {
    if (certainly_not_taken(reply.error())) {
      (void)store.delete_pending(person_id);
      return std::unexpected(relay_client::explain(std::move(reply.error())));
    }
    return std::unexpected(relay_client::explain(std::move(reply.error())) +
                           std::string(kRotationKept));
  }
  if (auto promoted = promote(account->config, identity); !promoted) {
    return std::unexpected(std::move(promoted.error()));
  }
  return std::move(*reply);
}

void settle_pending_rotation(config::Config& config, const relay_client::Relay& relay) {
  core::Keychain store = keychain();
  auto pending = store.load_pending(config.person_id);
  if (!pending || !pending->has_value()) return;
  const std::string pending_key = (*pending)->recipient().as_str();
  if (config.public_key == pending_key) {
    (void)store.delete_pending(config.person_id);  // promoted already; only the item was left
    return;
  }
  auto me = relay.get("/people/me");
  if (!me) return;
  const nlohmann::ordered_json& held = member_of(member_of(*me, "person"), "public_key");
  if (!held.is_string() || held.get_ref<const std::string&>() != pending_key) return;
  (void)promote(config, **pending);
}

}  // namespace lockwell::commands
