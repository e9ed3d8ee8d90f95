/*
 * Parses minisign public keys and signature files and checks signatures with libsodium.
 * base64_bytes turns text into bytes and accepts only input that decodes completely; lines_of
 * splits decoded files into lines. The parsers then check lengths and algorithm tags and copy
 * fixed-width fields into the PublicKey and Signature values. decode_public_key and
 * decode_signature first strip an outer base64 layer and then reuse parse_public_key_line and
 * parse_signature. verify checks the key ids, then the Ed25519 signature over the data or over its
 * BLAKE2b-512 digest, then the global signature that covers the trusted comment. It calls
 * sodium_init itself, so callers need no setup step.
 */
#include "app/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace lockwell::update::minisign {
namespace {

// Format: https://jedisct1.github.io/minisign/ ("Signature format", "Public key format").
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A two-byte algorithm tag, an eight-byte key id, then the 32-byte Ed25519 key: 42 bytes, the
// exact length parse_public_key_line requires.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// The tag, the key id and a 64-byte Ed25519 signature: 74 bytes.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// Decodes padded standard base64 and returns nullopt when libsodium rejects the text or stops
// before its end, so trailing junk or an embedded space fails instead of being ignored. The buffer
// of size/4*3+3 bytes is never smaller than the result: 56 characters give 45 bytes of room for at
// most 42 decoded bytes. resize then trims the buffer to the decoded length.
std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// Splits at "\n", dropping one "\r" before each; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A trailing '\n' leaves text empty, so no empty last line is added. "a\n\nb" gives three lines
  // with an empty middle one, and empty text gives no lines at all.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints key ids as a little-endian 64-bit number.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Walks the bytes from last to first so the most significant byte of the little-endian number is
  // printed first. Bytes 01 00 00 00 00 00 00 00 print as 0000000000000001, always 16 uppercase
  // digits.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text += kDigits[*it >> 4];
    text += kDigits[*it & 0xF];
  }
  return text;
}

}  // namespace

// The line must decode to exactly 42 bytes that begin with 'E','d'. The key id and the key are
// then copied from offsets 2 and 10.
std::expected<PublicKey, std::string> parse_public_key_line(std::string_view line) {
  const auto bytes = base64_bytes(line);
  if (!bytes || bytes->size() != kPublicKeyBytes) {
    return std::unexpected("the minisign public key is not valid base64 of 42 bytes");
  }
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected("the minisign public key is not an Ed25519 key");
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64) {
  if (base64.empty()) return std::unexpected("no minisign public key is configured");
  const auto bytes = base64_bytes(base64);
  if (!bytes) return std::unexpected("the minisign public key is not valid base64");
  // A value that decodes straight to 42 bytes is the key line itself, so it is parsed again from
  // the original text. Any other length is read as the text of a whole key file.
  if (bytes->size() == kPublicKeyBytes) return parse_public_key_line(base64);
  // The decoded bytes are viewed as text without copying. The views in lines point into bytes,
  // which lives until the function returns.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(
        "the minisign public key file must hold an untrusted comment line and a key line");
  }
  return parse_public_key_line(lines[1]);
}

// Checks the lines in order and stops at the first problem, so the error names the earliest bad
// line. A single final line end is dropped by lines_of, but a trailing blank line counts as a
// fifth line and is refused.
std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) {
    return std::unexpected("the signature file must have four lines, not " +
                           std::to_string(lines.size()));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected("the signature file does not start with an untrusted comment");
  }
  const auto signature_bytes = base64_bytes(lines[1]);
  if (!signature_bytes || signature_bytes->size() != kSignatureBytes) {
    return std::unexpected("the signature line is not valid base64 of 74 bytes");
  }
  Signature signature;
  // "ED" marks a prehashed signature and "Ed" a plain one. Any other pair, including "ed", is
  // refused.
  const std::string_view algorithm(reinterpret_cast<const char*>(signature_bytes->data()), 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected("the signature uses an unknown algorithm");
  }
  std::copy_n(signature_bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(signature_bytes->begin() + 10, 64, signature.signature.begin());

  if (!lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected("the signature file has no trusted comment line");
  }
  // Kept byte for byte after the prefix, because verify feeds exactly these bytes to the global
  // signature check. Trimming or re-encoding the comment would make that check fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global_bytes = base64_bytes(lines[3]);
  if (!global_bytes || global_bytes->size() != 64) {
    return std::unexpected("the global signature line is not valid base64 of 64 bytes");
  }
  std::copy_n(global_bytes->begin(), 64, signature.global_signature.begin());
  return signature;
}

// A failure to decode the outer layer reports base64; every later error comes from
// parse_signature.
std::expected<Signature, std::string> decode_signature(std::string_view base64) {
  const auto bytes = base64_bytes(base64);
  if (!bytes) return std::unexpected("the signature is not valid base64");
  return parse_signature(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// The checks run in order and each has its own message. Comparing key ids first means a signature
// from the wrong key reports both ids instead of a generic mismatch.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> data) {
  // Calling sodium_init on every verification is fine: 1 means it had already run, and only a
  // negative result is a failure.
  if (sodium_init() < 0)
    return std::unexpected("the signature cannot be checked: libsodium failed to start");
  if (signature.key_id != key.key_id) {
    return std::unexpected("the signature was made with key " + hex_id(signature.key_id) +
                           ", not with the trusted key " + hex_id(key.key_id));
  }
  int verified = -1;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so this unkeyed hash is the BLAKE2b-512 digest that the
    // "ED" form signs. Any other output length would give a different digest.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                           key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return std::unexpected("the signature does not match the data");

  // The global message is the 64 signature bytes followed directly by the comment bytes, with no
  // separator. Altering either one fails here even when the data signature held.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the global signature over the trusted comment does not match");
  }
  return {};
}

}  // namespace lockwell::update::minisign
