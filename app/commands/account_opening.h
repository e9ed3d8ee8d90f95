#pragma once

#include <expected>
#include <string>

#include "app/config/config.h"
#include "app/relay/relay.h"

namespace lockwell::commands {

inline constexpr std::string_view kNotSetUp = "Not set up on this Mac yet.";

// The configuration, or "Not set up on this Mac yet.". Without config.json, a process given
// LOCKWELL_IDENTITY (valid) gets a configuration made from the environment: no person id or
// email, the default relay, the identity's public key.
[[nodiscard]] std::expected<config::Config, std::string> require_config();

// The configured account and its relay client: require_config, then relay_for (its text on
// failure). A key rotation whose outcome was unknown is settled first (key_rotation.h), so the
// configuration answered names the key the relay holds.
struct Account {
  config::Config config;
  relay_client::Relay relay;
};
[[nodiscard]] std::expected<Account, std::string> open_account();
[[nodiscard]] std::expected<relay_client::Relay, std::string> relay_for(
    const config::Config& config);

}  // namespace lockwell::commands
