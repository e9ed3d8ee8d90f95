#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/account_opening.h"
#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "app/parallel/work_split.h"
#include "core/identity.h"

namespace lockwell::commands {

// Changing who is on a project: every value is decrypted and encrypted again for the new member
// set on this machine, and the new ciphertexts travel with the membership change in one request
// guarded by the project's encryption_version. Nothing changes on the relay before that request,
// and the client never retries it.

// Value name to new base64 ciphertext, ordered by name byte by byte; sent as a JSON object.
using ReencryptionMap = std::map<std::string, std::string>;

// Decrypts every element of keys (the relay's "keys" list; anything but an array gives an empty
// map) with identity and encrypts it to recipients. A non-string "name" or "ciphertext" counts as
// the empty text; of two elements with one name the later wins. The first element that fails, in
// list order, ends it: "You can't read \"{name}\", so you can't re-encrypt it for the new member
// list. Ask someone who currently has access to make this change." when it does not decrypt,
// the core's message when it does not encrypt. Each plaintext is wiped once encrypted. Runs on up
// to workers threads with the result and the failure of the plain loop. Call it inside
// with_identity.
//
// texts words the two failures; the default is the wording of membership changes above.
//
// unreadable says what a value that does not open is. When someone else's access changes it
// stops the change (kFail): re-encrypting it is impossible, and leaving it would lock readers
// out or keep a removed person in. When the identity's own person is leaving (kCarryOver), a
// value that does not open with their key holds no stanza of theirs, so its ciphertext is kept
// as it is: the people who can read it still can, and the leaver never could.
struct ReencryptionTexts {
  std::string (*cannot_decrypt)(const std::string& name);
  std::string (*cannot_encrypt)(const std::string& core_message);
};
extern const ReencryptionTexts kMembershipReencryptionTexts;
enum class Unreadable { kFail, kCarryOver };
[[nodiscard]] std::expected<ReencryptionMap, std::string> reencrypt_all(
    const nlohmann::ordered_json& keys, const core::Identity& identity,
    std::span<const core::Recipient> recipients, std::size_t workers = default_workers(),
    const ReencryptionTexts& texts = kMembershipReencryptionTexts,
    Unreadable unreadable = Unreadable::kFail);

[[nodiscard]] nlohmann::json to_json(const ReencryptionMap& map);

// Told how far reencrypt_all has come (values done, of total) after each value, on whichever
// thread did it, so it must be thread-safe and quick. The command line shows a progress line
// with it; nothing sets one otherwise. nullptr (the default) turns it off.
using ReencryptionProgress = void (*)(std::size_t done, std::size_t total);
void set_reencryption_progress(ReencryptionProgress observer);

// Looks up email (trimmed), reads the project and its values, and adds the person with every
// value re-encrypted for the members plus them. Failures: "Nobody has registered with {email}.
// They need to set up lockwell first."; the relay's message for the three reads; recipients_of's
// texts; the core's text for the person's key; the identity cache's texts; reencrypt_all's; the
// explained relay error for the final request.
[[nodiscard]] CommandResult add_member(std::string_view project_id, std::string_view email);

// Removes the members whose "person_id" equals person_id and re-encrypts for the others.
// Failures: the explained relay error reading the project; the relay's message reading its
// values; "A project must keep at least one member."; then as add_member. Removing oneself is
// leaving: values that do not open with one's key are carried over unchanged.
[[nodiscard]] CommandResult remove_member(std::string_view project_id, std::string_view person_id);

// The two halves of each command: everything up to the final request (reads and
// re-encryption; nothing changes anywhere), and that one version-guarded request. Between them
// the change can go stale; the relay then refuses it and nothing changes.
struct MembershipChange {
  enum class Kind { kAdd, kRemove } kind;
  std::string path;     // "/projects/{id}/members" or ".../members/{personId}", encoded
  nlohmann::json body;  // {"person_id"?, "expected_version", "keys"}
};
[[nodiscard]] std::expected<MembershipChange, std::string> prepare_add_member(
    const Account& account, std::string_view project_id, std::string_view email);
[[nodiscard]] std::expected<MembershipChange, std::string> prepare_remove_member(
    const Account& account, std::string_view project_id, std::string_view person_id);
// Relay failures explained.
[[nodiscard]] CommandResult send_change(const Account& account, const MembershipChange& change);

}  // namespace lockwell::commands
