#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/command.h"
#include "app/commands/status.h"

namespace lockwell::commands {

// Making this machine an account and taking it back out. An account here has three pieces,
// created by setup and removed by reset in the same order: the relay's registration, the two
// keychain items (identity, token) and config.json, which comes last so that "ready" means all
// three exist. All run on the command thread.

// reset's answer: the status afterwards (never ready) and a warning for the page, if any.
struct ResetOutcome {
  Status status;
  std::optional<std::string> warning;
};

// {"status": {...}, "warning": text or null}.
[[nodiscard]] nlohmann::ordered_json to_json(const ResetOutcome& outcome);

// Trims the email (must then hold an "@") and the relay address (empty: the default relay;
// else trailing "/" removed). Answers at once when config.json already names this email
// (ASCII case ignored), this relay and a public key. Otherwise checks that the key store can
// hold an item (check_key_store_can_hold_items(); nothing is sent when it cannot), makes a
// new key, registers it,
// stores key and token in the keychain under the relay's person id and writes config.json
// (token null, update_manifest carried over). Fails with the finished sentence; a failure
// leaves the pieces made before it.
[[nodiscard]] std::expected<Status, std::string> setup(std::string_view email,
                                                       std::string_view relay_url);

// Releases the account on the relay (only "account_in_shared_projects" stops it), removes the
// identity and token items (a failure becomes a warning with a removal hint) and config.json.
// Fails only on the relay's refusal above or when config.json cannot be removed.
[[nodiscard]] std::expected<ResetOutcome, std::string> reset();

// Points the configured account at another relay (trimmed, trailing "/" removed, stored even
// when empty). Keeps every other member, the token included. Does not touch the caches.
[[nodiscard]] std::expected<Status, std::string> set_relay_url(std::string_view relay_url);

// The fingerprint of the configured public key.
[[nodiscard]] std::expected<std::string, std::string> my_fingerprint();

// SHA-256 over the text's bytes as stored (no trimming): the first 16 upper-case hex digits in
// four groups joined by "-" ("BA78-16BF-8F01-CFEA" for "abc"). For people comparing keys by eye.
[[nodiscard]] std::string fingerprint(std::string_view public_key);

// setup, reset, set_relay_url, my_fingerprint.
std::span<const Command> account_commands();

}  // namespace lockwell::commands
