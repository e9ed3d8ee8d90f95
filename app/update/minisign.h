#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace lockwell::update::minisign {

// A minisign Ed25519 public key. Plain value.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A parsed minisign signature file. Plain value.
struct Signature {
  bool prehashed = false;  // "ED": the signed message is BLAKE2b-512 of the data; "Ed": the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;                      // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// The key line of a public key file: base64 of "Ed" + key id + key.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key_line(std::string_view line);

// A public key given as the base64 text of a whole public key file (untrusted comment line and
// key line), or as the key line alone.
[[nodiscard]] std::expected<PublicKey, std::string> decode_public_key(std::string_view base64);

// The text of a signature file: "untrusted comment: ..." line, signature line, "trusted
// comment: ..." line, global signature line; line ends "\n" or "\r\n", the last one optional.
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view text);

// A signature file given as base64 of its text (the form update manifests carry).
[[nodiscard]] std::expected<Signature, std::string> decode_signature(std::string_view base64);

// Checks that `key` made `signature` over `data`: the key ids match, the Ed25519 signature over
// the data (or its BLAKE2b-512 hash) holds, and so does the global signature that binds the
// trusted comment. Every failure text mentions the signature.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key,
                                                      const Signature& signature,
                                                      std::span<const std::uint8_t> data);

}  // namespace lockwell::update::minisign
