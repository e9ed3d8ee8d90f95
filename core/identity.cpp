/*
 * Turns X25519 keys into and out of age's Bech32 text forms. Recipient::parse checks encoding,
 * then HRP, then length, each failure with its own reason, and hands the bytes to from_bytes.
 * from_bytes re-encodes them, so the stored text is the canonical lower-case form whatever case
 * came in. Identity::generate, from_text and from_bytes all derive the recipient through
 * public_key_of, so an Identity's public key always comes from its own secret.
 */
#include "core/identity.h"

#include <sodium.h>

#include "core/bech32.h"
#include "core/text.h"

namespace lockwell::core {
namespace {

// age's key encodings (age specification, "The X25519 recipient type"). Bech32 HRPs compare
// in lower case; the secret key is written in upper case.
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";

std::array<std::uint8_t, kKeySize> public_key_of(std::span<const std::uint8_t, kKeySize> secret) {
  std::array<std::uint8_t, kKeySize> pub;
  // Base-point multiplication does not fail in libsodium; an all-zero key would be refused by
  // every sender anyway.
  if (crypto_scalarmult_curve25519_base(pub.data(), secret.data()) != 0) pub.fill(0);
  return pub;
}

}  // namespace

Result<Recipient> Recipient::parse(std::string_view text) {
  auto decoded = bech32_decode(trim(text));
  if (!decoded)
    return std::unexpected(Error(ErrorKind::kInvalidRecipient, "invalid Bech32 encoding"));
  if (decoded->hrp != kRecipientHrp) {
    return std::unexpected(Error(ErrorKind::kInvalidRecipient, "incorrect HRP"));
  }
  if (decoded->data.size() != kKeySize) {
    return std::unexpected(Error(ErrorKind::kInvalidRecipient, "incorrect pubkey length"));
  }
  std::array<std::uint8_t, kKeySize> key;
  // The size check above guarantees exactly kKeySize bytes, so this copy fills key and cannot
  // overrun it.
  std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
  return from_bytes(key);
}

Recipient Recipient::from_bytes(const std::array<std::uint8_t, kKeySize>& public_key) {
  // The text is encoded from the bytes rather than kept from the input, so an upper-case input
  // ends up as the lower-case text that equality and ordering compare.
  return Recipient(public_key, bech32_encode(kRecipientHrp, public_key));
}

Identity Identity::generate() {
  SecretBytes secret(kKeySize);
  randombytes_buf(secret.data(), secret.size());
  Recipient recipient = Recipient::from_bytes(
      public_key_of(std::span<const std::uint8_t, kKeySize>(secret.data(), kKeySize)));
  return Identity(std::move(secret), std::move(recipient));
}

Result<Identity> Identity::from_text(std::string_view text) {
  auto decoded = bech32_decode_secret(text);
  // All three failures give the same bare kInvalidIdentity with no reason, unlike
  // Recipient::parse.
  if (!decoded || decoded->hrp != kIdentityHrp || decoded->data.size() != kKeySize) {
    return std::unexpected(Error(ErrorKind::kInvalidIdentity));
  }
  return from_bytes(std::span<const std::uint8_t, kKeySize>(decoded->data.data(), kKeySize));
}

Identity Identity::from_bytes(std::span<const std::uint8_t, kKeySize> secret) {
  Recipient recipient = Recipient::from_bytes(public_key_of(secret));
  return Identity(SecretBytes(secret), std::move(recipient));
}

SecretString Identity::expose_secret() const {
  SecretString text;
  // Sizes the SecretString to the exact encoded length (74 for this HRP and 32 bytes, per the
  // tests), then encodes upper case into its buffer.
  text.resize(bech32_encoded_size(kIdentityHrp.size(), kKeySize));
  bech32_encode_to(kIdentityHrp, secret_.span(), /*upper=*/true, text.data());
  return text;
}

}  // namespace lockwell::core
