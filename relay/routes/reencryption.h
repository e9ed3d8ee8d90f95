#pragma once

// A complete re-encryption of a project's values, as membership changes and account deletion
// carry it: the version the client read and a new ciphertext for every stored value.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "relay/routes/api_error.h"
#include "relay/routes/requests.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server {

// A project whose values are encrypted to someone who is leaving it, and how many members stay.
struct PendingReencryption {
  ProjectRecord project;
  std::size_t remaining_members = 0;
};

// "reencryption_required" (409) carrying each pending project's id and current version, so the
// client can re-encrypt them without the leaver and send them with the same request again.
[[nodiscard]] ApiError reencryption_required(const std::vector<PendingReencryption>& pending,
                                             std::string message);

// Checks, in this order and without changing anything: the version ("version_conflict"), that
// the map names exactly the stored values ("incomplete_reencryption"), and that every
// ciphertext is a valid value with at least member_count X25519 stanzas ("too_few_recipients").
[[nodiscard]] std::expected<void, ApiError> check_reencryption(Transaction& tx,
                                                               const ProjectRecord& project,
                                                               const ReencryptionBody& body,
                                                               std::size_t member_count);

// Writes every new ciphertext and moves the project's version on by one; that version is also
// its new members_version, since a re-encryption goes with a change of who opens the values.
// Refuses like check_project_size when the new ciphertexts make a project too large. The
// ciphertexts are moved out of body. REQUIRES: check_reencryption passed in the same
// transaction.
[[nodiscard]] std::expected<void, ApiError> apply_reencryption(Transaction& tx,
                                                               const ProjectRecord& project,
                                                               ReencryptionBody& body);

// After a request's writes to a project's values: "project_too_large" when they made its stored
// values larger than they were (bytes_before, stored_bytes before the writes) and larger than
// kMaxProjectBytes. A write that does not grow a project is never refused, so a project that is
// already over the limit can still shrink.
[[nodiscard]] std::expected<void, ApiError> check_project_size(Transaction& tx,
                                                               std::string_view project_id,
                                                               std::int64_t bytes_before);

// Moves the project's encryption_version and members_version to encryption_version + 1: who
// can open its values changed without a re-encryption (a member left a project without values).
[[nodiscard]] std::expected<void, ApiError> mark_members_changed(Transaction& tx,
                                                                 const ProjectRecord& project);

}  // namespace lockwell::relay_server
