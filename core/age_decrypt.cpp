#include <sodium.h>

#include <cstring>

#include "core/age.h"
#include "core/age_format.h"
#include "core/base64.h"
#include "core/text.h"

namespace lockwell::core {
namespace {

using age::SecretArray;

constexpr std::size_t kBodyBytes = age::kFileKeySize + crypto_aead_chacha20poly1305_ietf_ABYTES;

struct X25519Stanza {
  std::size_t index;  // among all stanzas of the header
  std::uint8_t share[crypto_scalarmult_curve25519_BYTES];
  std::uint8_t body[kBodyBytes];
};

// Reused between calls on the same thread: decrypting a project's values parses one header
// after another, and none of this is secret.
struct Scratch {
  std::vector<age::RawStanza> raw;
  std::vector<X25519Stanza> x25519;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

Error decrypt_error() { return Error(ErrorKind::kDecrypt); }

// Checks the stanzas an X25519 identity must look at, before trying any of them, so that a
// malformed stanza fails the file wherever it sits and whatever the hint says.
bool collect_x25519(const std::vector<age::RawStanza>& raw, std::vector<X25519Stanza>& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string_view args = raw[i].args;
    const std::size_t space = args.find(' ');
    const std::string_view type = args.substr(0, space);
    // age specification, "scrypt recipient stanza": an scrypt stanza must stand alone.
    if (type == "scrypt" && raw.size() != 1) return false;
    if (type != age::kX25519Type) continue;  // other recipient types are not ours to judge
    // "reject any stanza that has more or less than two arguments, or where the second
    // argument is not a canonical base64 encoding of a 32-byte value", and check "that the
    // body length is exactly 32 bytes before attempting to decrypt it".
    if (space == std::string_view::npos) return false;
    const std::string_view share = args.substr(space + 1);
    if (share.find(' ') != std::string_view::npos) return false;
    X25519Stanza& s = out.emplace_back();
    s.index = i;
    if (!base64_decode_unpadded_exact(share, s.share) ||
        !base64_decode_unpadded_exact(raw[i].body, s.body)) {
      return false;
    }
    // "If the shared secret is all 0x00 bytes, the identity implementation MUST abort."
    // A low-order share gives it for every key, so it is refused before any exchange.
    if (age::is_small_order(std::span<const std::uint8_t, 32>(s.share, 32))) return false;
  }
  return true;
}

enum class Unwrap { kOpened, kNotOurs, kAbort };

Unwrap unwrap(const X25519Stanza& stanza, const Identity& identity,
              SecretArray<age::kFileKeySize>& file_key) {
  SecretArray<crypto_scalarmult_curve25519_BYTES> shared;
  if (crypto_scalarmult_curve25519(shared.data(), identity.secret().data(), stanza.share) != 0) {
    return Unwrap::kAbort;
  }
  std::uint8_t salt[2 * crypto_scalarmult_curve25519_BYTES];
  std::memcpy(salt, stanza.share, sizeof stanza.share);
  std::memcpy(salt + sizeof stanza.share, identity.recipient().bytes().data(), kKeySize);
  SecretArray<crypto_aead_chacha20poly1305_ietf_KEYBYTES> wrap_key;
  age::hkdf_sha256(shared.span(), salt, age::kX25519Label, wrap_key.data());
  static constexpr std::uint8_t kZeroNonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  if (crypto_aead_chacha20poly1305_ietf_decrypt(file_key.data(), nullptr, nullptr, stanza.body,
                                                sizeof stanza.body, nullptr, 0, kZeroNonce,
                                                wrap_key.data()) != 0) {
    return Unwrap::kNotOurs;
  }
  return Unwrap::kOpened;
}

}  // namespace

Result<SecretBytes> decrypt(std::span<const std::uint8_t> ciphertext, const Identity& identity,
                            DecryptHint* hint) {
  Scratch& s = scratch();
  auto header = age::scan_header(ciphertext, s.raw);
  if (!header || !collect_x25519(s.raw, s.x25519)) return std::unexpected(decrypt_error());

  // The hinted stanza first, then every other one in header order.
  std::size_t first = s.x25519.size();
  if (hint != nullptr) {
    for (std::size_t i = 0; i < s.x25519.size(); ++i) {
      if (s.x25519[i].index == hint->stanza) first = i;
    }
  }
  SecretArray<age::kFileKeySize> file_key;
  std::size_t opened = s.x25519.size();
  for (std::size_t attempt = 0; attempt <= s.x25519.size() && opened == s.x25519.size();
       ++attempt) {
    std::size_t i;
    if (attempt == 0) {
      if (first == s.x25519.size()) continue;
      i = first;
    } else {
      i = attempt - 1;
      if (i == first) continue;
    }
    switch (unwrap(s.x25519[i], identity, file_key)) {
      case Unwrap::kOpened:
        opened = i;
        break;
      case Unwrap::kNotOurs:
        break;
      case Unwrap::kAbort:
        return std::unexpected(decrypt_error());
    }
  }
  if (opened == s.x25519.size()) return std::unexpected(decrypt_error());

  std::uint8_t mac[age::kMacSize];
  age::header_mac(file_key.span(), ciphertext.first(header->mac_input_size), mac);
  if (sodium_memcmp(mac, header->mac.data(), age::kMacSize) != 0) {
    return std::unexpected(decrypt_error());
  }
  SecretBytes plaintext;
  if (!age::open_payload(file_key.span(), ciphertext.subspan(header->size), plaintext)) {
    return std::unexpected(decrypt_error());
  }
  if (hint != nullptr) hint->stanza = s.x25519[opened].index;
  return plaintext;
}

Result<SecretBytes> decrypt_from_b64(std::string_view text, const Identity& identity,
                                     DecryptHint* hint) {
  auto bytes = base64_decode(trim(text));
  if (!bytes) return std::unexpected(Error(ErrorKind::kBase64, std::move(bytes.error())));
  return decrypt(*bytes, identity, hint);
}

}  // namespace lockwell::core
