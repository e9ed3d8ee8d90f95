#include "app/commands/account_opening.h"

#include "app/commands/caches.h"
#include "app/commands/key_rotation.h"
#include "app/commands/keychain_access.h"

namespace lockwell::commands {

std::expected<config::Config, std::string> require_config() {
  auto config = config::load();
  if (config) return std::move(*config);
  // A machine given its key and token in the environment needs no file at all: the relay comes
  // from LOCKWELL_RELAY (or the built-in one) and the token tells the relay who this is.
  if (auto public_key = environment_public_key()) {
    return config::Config{.person_id = "",
                          .email = "",
                          .relay_url = config::default_relay(),
                          .public_key = std::move(*public_key),
                          .token = std::nullopt,
                          .update_manifest = std::nullopt};
  }
  return std::unexpected(std::string(kNotSetUp));
}

std::expected<relay_client::Relay, std::string> relay_for(const config::Config& config) {
  if (config.token) return relay_client::Relay(config.relay_url, core::SecretString(*config.token));
  auto token = token_for(config.person_id);
  if (!token) return std::unexpected(std::move(token.error()));
  return relay_client::Relay(config.relay_url, std::move(*token));
}

std::expected<Account, std::string> open_account() {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  auto client = relay_for(*config);
  if (!client) return std::unexpected(std::move(client.error()));
  settle_pending_rotation(*config, *client);
  return Account{std::move(*config), std::move(*client)};
}

}  // namespace lockwell::commands
