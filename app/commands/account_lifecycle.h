#pragma once

#include <span>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"

namespace lockwell::commands {

// The end of this machine's key pair: rotating it, or deleting the account with it. Both run on
// the command thread.

// Rotates the key: rotate_key (key_rotation.h), which keeps the new key in the keychain as
// pending until the relay's answer is known, so a lost reply never loses it.
[[nodiscard]] CommandResult reset_account();

// Deletes the account on the relay, then removes the identity and token items and config.json
// and clears the caches; that clean-up runs to its end and its failures are ignored. When the
// relay demands re-encryption first ("reencryption_required"), every demanded project is read
// and re-encrypted without this account's key, one project at a time with the identity lock
// held only around its cryptography, and everything is sent with the final deletion request
// (delete_with_reencryptions in leaving.h: re-encryptions too large for one request leave their
// projects one request at a time first). Nothing changes anywhere before the first request that
// the relay accepts. Failures: the relay's message for
// a refused first request; the explained relay error for the reads and the final request;
// recipients_of's texts; "Project \"{name}\" would have no members left. Delete it first.";
// the identity cache's texts; "Could not re-encrypt: {error}". A value that does not open with
// this Mac's key is carried over unchanged (leaving.h). Answers the relay's deletion reply
// unchanged.
[[nodiscard]] CommandResult delete_account();

// What delete_account would do now, as the relay plans it, changing nothing: the relay's
// {"deleted_projects", "deleted_teams", "transferred_teams", "blocking_projects",
// "reencryption_projects"} unchanged. Relay failures explained.
[[nodiscard]] CommandResult account_deletion_preview();

// reset_account, account_deletion_preview, delete_account.
std::span<const Command> account_lifecycle_commands();

}  // namespace lockwell::commands
