#include "app/commands/account_opening.h"

#include "app/commands/caches.h"
#include "app/commands/key_rotation.h"

namespace lockwell::commands {

std::expected<config::Config, std::string> require_config() {
  auto config = config::load();
  if (!config) return std::unexpected(std::string(kNotSetUp));
  return std::move(*config);
}

std::expected<relay::Relay, std::string> relay_for(const config::Config& config) {
  if (config.token) return relay::Relay(config.relay_url, core::SecretString(*config.token));
  auto token = token_for(config.person_id);
  if (!token) return std::unexpected(std::move(token.error()));
  return relay::Relay(config.relay_url, std::move(*token));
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
