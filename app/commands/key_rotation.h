#pragma once

#include <string>

#include "app/commands/command.h"
#include "app/config/config.h"
#include "app/relay/relay.h"

namespace lockwell::commands {

// Rotating this machine's key so that a lost reply never loses a private key the relay may
// hold. The new identity goes into the keychain as the pending item before the relay is asked,
// and leaves it only when the outcome is known:
// - the relay answered: promoted to the identity item and config.json ("public_key");
// - the relay refused (its own JSON refusal, or nothing was sent): removed;
// - no answer (time-out, dropped connection, unreadable reply): kept. The next command that
//   opens the account reads the relay's record (GET /people/me) and promotes it when the relay
//   holds its public key; a retried rotation sends the same key again, which the relay takes as
//   no change if it already has it (its answer then lists no project awaiting re-encryption:
//   the first request's mail went out already).
// Run on the command thread.

// The rotation (reset_account). Failures: "Keychain: {error}" when the pending item cannot be
// stored or read (nothing sent); the explained relay error, followed for an unknown outcome by a
// paragraph saying the new key is kept; "Keychain: {error}" or "Could not save config: {error}"
// after the relay took the key (the pending item stays, so a later command finishes the job).
// Answers the relay's rotation reply unchanged; clears the caches on success.
[[nodiscard]] CommandResult rotate_key();

// Finishes a rotation whose outcome was unknown, if there is one for config's person: when the
// relay's record holds the pending identity's public key, that identity becomes the identity
// item, config.json's "public_key" is updated (also in config) and the caches are cleared.
// Anything that fails leaves everything as it was, for the next call. Never fails itself.
void settle_pending_rotation(config::Config& config, const relay_client::Relay& relay);

// The paragraph added to a failed rotation whose outcome is unknown.
inline constexpr std::string_view kRotationKept =
    "\n\nIf the relay took your new key before the connection failed, nothing is lost: the new "
    "key is kept in this Mac's Keychain, and the next command (or rotating again) finishes the "
    "change.";

}  // namespace lockwell::commands
