#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"

namespace lockwell::core {

inline constexpr std::size_t kKeySize = 32;

// An X25519 public key in age's text form ("age1…", 62 lower-case characters). Ordered by
// its text, byte by byte. Immutable; safe to share between threads.
class Recipient {
 public:
  // Trims Unicode white space, then parses with age's rules. Fails with kInvalidRecipient and
  // one of the reasons "invalid Bech32 encoding", "incorrect HRP", "incorrect pubkey length".
  [[nodiscard]] static Result<Recipient> parse(std::string_view text);
  static Recipient from_bytes(const std::array<std::uint8_t, kKeySize>& public_key);

  // The canonical lower-case text.
  const std::string& as_str() const { return text_; }
  const std::array<std::uint8_t, kKeySize>& bytes() const { return key_; }

  friend bool operator==(const Recipient& a, const Recipient& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Recipient& a, const Recipient& b) {
    return a.text_ <=> b.text_;
  }

 private:
  Recipient(const std::array<std::uint8_t, kKeySize>& key, std::string text)
      : key_(key), text_(std::move(text)) {}
  std::array<std::uint8_t, kKeySize> key_;
  std::string text_;
};

// An X25519 secret key ("AGE-SECRET-KEY-1…", 74 upper-case characters as text). Movable, not
// copyable; the key bytes are wiped when it is destroyed or assigned over.
class Identity {
 public:
  // 32 bytes from the system CSPRNG. Does not fail.
  static Identity generate();
  // age's secret-key parser (after the caller trimmed the text). Fails with kInvalidIdentity.
  [[nodiscard]] static Result<Identity> from_text(std::string_view text);
  static Identity from_bytes(std::span<const std::uint8_t, kKeySize> secret);

  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;

  // The public key (base-point multiplication), computed once at construction.
  const Recipient& recipient() const { return recipient_; }
  // The text form, for the keychain store only. Intermediate text is wiped before returning.
  SecretString expose_secret() const;
  // The 32 secret bytes, for the age code.
  std::span<const std::uint8_t, kKeySize> secret() const {
    return std::span<const std::uint8_t, kKeySize>(secret_.data(), kKeySize);
  }

 private:
  Identity(SecretBytes secret, Recipient recipient)
      : secret_(std::move(secret)), recipient_(std::move(recipient)) {}
  SecretBytes secret_;
  Recipient recipient_;
};

}  // namespace lockwell::core
