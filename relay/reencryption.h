#pragma once

// A complete re-encryption of a project's values, as membership changes and account deletion
// carry it: the version the client read and a new ciphertext for every stored value.

#include <cstddef>
#include <expected>

#include "relay/api_error.h"
#include "relay/requests.h"
#include "relay/storage.h"

namespace lockwell::relay_server {

// Checks, in this order and without changing anything: the version ("version_conflict"), that
// the map names exactly the stored values ("incomplete_reencryption"), and that every
// ciphertext is a valid value with at least member_count X25519 stanzas ("too_few_recipients").
[[nodiscard]] std::expected<void, ApiError> check_reencryption(Transaction& tx,
                                                               const ProjectRecord& project,
                                                               const ReencryptionBody& body,
                                                               std::size_t member_count);

// Writes every new ciphertext and moves the project's version on by one. The ciphertexts are
// moved out of body. REQUIRES: check_reencryption passed in the same transaction.
[[nodiscard]] std::expected<void, ApiError> apply_reencryption(Transaction& tx,
                                                               const ProjectRecord& project,
                                                               ReencryptionBody& body);

}  // namespace lockwell::relay_server
