#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/identity.h"
#include "core/secret.h"

namespace lockwell::core {

// The age file format, version 1, binary form, X25519 recipients (age-encryption.org/v1).
// All functions are pure apart from the random source; safe on any thread.

// Encrypts plaintext to recipients, in the given order (no sorting, no de-duplication).
// Fails with kNoRecipients for an empty list, kEncrypt otherwise (also for more than
// age::kMaxStanzas recipients, the most decrypt() reads). A fresh file key each call.
[[nodiscard]] Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext,
                                                        std::span<const Recipient> recipients);
// encrypt, then standard padded base64 on one line.
[[nodiscard]] Result<std::string> encrypt_to_b64(std::span<const std::uint8_t> plaintext,
                                                 std::span<const Recipient> recipients);

// Where the stanza that opened the previous value sat. Values of one project are encrypted to
// the same sorted recipient set, so trying that stanza first usually saves every other key
// exchange; all other stanzas are still tried after it, so the result never depends on the
// hint. Updated by a successful decryption. One hint per thread and batch.
struct DecryptHint {
  std::size_t stanza = 0;
};

// Decrypts an age file with identity. Every failure is kDecrypt. The plaintext (also a
// partial one on failure) lives only in wiping buffers.
[[nodiscard]] Result<SecretBytes> decrypt(std::span<const std::uint8_t> ciphertext,
                                          const Identity& identity, DecryptHint* hint = nullptr);
// Trims Unicode white space, strict base64 (kBase64 with the decoder's reason), then decrypt.
[[nodiscard]] Result<SecretBytes> decrypt_from_b64(std::string_view text, const Identity& identity,
                                                   DecryptHint* hint = nullptr);

// A parsed age header, for callers that inspect ciphertexts without a key (the relay checks
// that a stored value names enough recipients).
struct AgeStanza {
  std::string type;
  std::vector<std::string> args;
  std::vector<std::uint8_t> body;
};
struct AgeHeader {
  std::vector<AgeStanza> stanzas;
  std::array<std::uint8_t, 32> mac;
  std::size_t header_size = 0;  // bytes up to and including the MAC line's line feed
  std::size_t x25519_count() const;
};
// Parses the header of an age v1 file strictly (the age specification's grammar, canonical
// base64 bodies, 64-column wrapping). The error describes the first problem found.
[[nodiscard]] std::expected<AgeHeader, std::string> parse_header(
    std::span<const std::uint8_t> file);

}  // namespace lockwell::core
