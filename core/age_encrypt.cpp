#include <sodium.h>

#include <cstring>
#include <string>

#include "core/age.h"
#include "core/age_format.h"
#include "core/base64.h"

namespace lockwell::core {
namespace {

using age::SecretArray;

constexpr std::size_t kShareChars = base64_unpadded_size(crypto_scalarmult_curve25519_BYTES);
constexpr std::size_t kBodyBytes = age::kFileKeySize + crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kBodyChars = base64_unpadded_size(kBodyBytes);
// "-> X25519 {share}\n{body}\n": the body fits one final line.
constexpr std::size_t kStanzaSize =
    age::kStanzaPrefix.size() + age::kX25519Type.size() + 1 + kShareChars + 1 + kBodyChars + 1;
constexpr std::size_t kMacLineSize = age::kMacPrefix.size() + 1 + 43 + 1;
static_assert(kBodyChars < age::kBodyColumns);

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The X25519 recipient stanza (age specification, "X25519 recipient stanza"), written at out.
[[nodiscard]] Result<char*> write_x25519_stanza(
    const Recipient& recipient, std::span<const std::uint8_t, age::kFileKeySize> file_key,
    char* out) {
  SecretArray<crypto_scalarmult_curve25519_SCALARBYTES> ephemeral;
  randombytes_buf(ephemeral.data(), ephemeral.size());
  // salt = ephemeral share || recipient
  std::uint8_t salt[2 * crypto_scalarmult_curve25519_BYTES];
  std::uint8_t* share = salt;
  crypto_scalarmult_curve25519_base(share, ephemeral.data());
  std::memcpy(salt + crypto_scalarmult_curve25519_BYTES, recipient.bytes().data(), kKeySize);
  SecretArray<crypto_scalarmult_curve25519_BYTES> shared;
  // libsodium refuses a low-order public key (the all-zero shared secret).
  if (crypto_scalarmult_curve25519(shared.data(), ephemeral.data(), recipient.bytes().data()) !=
      0) {
    return std::unexpected(Error(ErrorKind::kEncrypt, "the recipient " + recipient.as_str() +
                                                          " is not a usable X25519 public key"));
  }
  SecretArray<crypto_aead_chacha20poly1305_ietf_KEYBYTES> wrap_key;
  age::hkdf_sha256(shared.span(), salt, age::kX25519Label, wrap_key.data());
  static constexpr std::uint8_t kZeroNonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::uint8_t body[kBodyBytes];
  crypto_aead_chacha20poly1305_ietf_encrypt(body, nullptr, file_key.data(), file_key.size(),
                                            nullptr, 0, nullptr, kZeroNonce, wrap_key.data());

  out = put(out, age::kStanzaPrefix);
  out = put(out, age::kX25519Type);
  *out++ = ' ';
  base64_encode_unpadded_to(std::span(share, crypto_scalarmult_curve25519_BYTES), out);
  out += kShareChars;
  *out++ = '\n';
  base64_encode_unpadded_to(body, out);
  out += kBodyChars;
  *out++ = '\n';
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext,
                                          std::span<const Recipient> recipients) {
  if (recipients.empty()) return std::unexpected(Error(ErrorKind::kNoRecipients));
  // A header naming more stanzas than decrypt() reads would make the value unreadable for every
  // recipient, so refuse it here rather than store something nobody can open.
  if (recipients.size() > age::kMaxStanzas) {
    return std::unexpected(Error(ErrorKind::kEncrypt, "a value can be encrypted to at most " +
                                                          std::to_string(age::kMaxStanzas) +
                                                          " recipients, not " +
                                                          std::to_string(recipients.size())));
  }
  // "The file key MUST be generated as 16 bytes of CSPRNG output. It MUST NOT be reused."
  SecretArray<age::kFileKeySize> file_key;
  randombytes_buf(file_key.data(), file_key.size());

  // The exact size is known up front: one buffer, written in place, never grown.
  const std::size_t header_size =
      age::kVersionLine.size() + recipients.size() * kStanzaSize + kMacLineSize;
  std::vector<std::uint8_t> out(header_size + age::sealed_payload_size(plaintext.size()));
  char* cursor = put(reinterpret_cast<char*>(out.data()), age::kVersionLine);
  for (const Recipient& recipient : recipients) {
    auto next = write_x25519_stanza(recipient, file_key.span(), cursor);
    if (!next) return std::unexpected(std::move(next.error()));
    cursor = *next;
  }
  cursor = put(cursor, age::kMacPrefix);
  std::uint8_t mac[age::kMacSize];
  age::header_mac(file_key.span(),
                  std::span(out.data(), reinterpret_cast<std::uint8_t*>(cursor) - out.data()), mac);
  *cursor++ = ' ';
  base64_encode_unpadded_to(mac, cursor);
  cursor += 43;
  *cursor++ = '\n';
  age::seal_payload(file_key.span(), plaintext, out.data() + header_size);
  return out;
}

Result<std::string> encrypt_to_b64(std::span<const std::uint8_t> plaintext,
                                   std::span<const Recipient> recipients) {
  auto bytes = encrypt(plaintext, recipients);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return base64_encode(*bytes);
}

}  // namespace lockwell::core
