/*
 * Makes random ids and bearer tokens with libsodium, hashes tokens and public keys with SHA-256,
 * and formats UTC times with milliseconds. Every function that uses libsodium calls ensure_sodium
 * first.
 */
#include "relay/storage/ids.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace lockwell::relay_server {
namespace {

void ensure_sodium() {
  // sodium_init is thread-safe and idempotent; a failure means no usable random source, and
  // handing out predictable ids or tokens would be worse than stopping.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

std::string new_id() {
  ensure_sodium();
  std::array<std::uint8_t, 16> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // 33 bytes: sodium_bin2hex writes 32 digits plus a terminating NUL, and the NUL is cut off
  // below.
  std::array<char, 33> hex;
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  return std::string(hex.data(), 32);
}

core::SecretString new_token() {
  ensure_sodium();
  std::array<std::uint8_t, 32> bytes;
  randombytes_buf(bytes.data(), bytes.size());
  // 32 bytes become 43 base64url characters plus a NUL, well inside 64.
  std::array<char, 64> text;
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  core::SecretString token(std::string_view(text.data()));
  // Once the token has been copied into the SecretString, the raw bytes and the text buffer are
  // wiped.
  sodium_memzero(bytes.data(), bytes.size());
  sodium_memzero(text.data(), text.size());
  return token;
}

TokenHash hash_token(std::string_view token) {
  ensure_sodium();
  TokenHash hash;
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size());
  return hash;
}

std::string now_iso8601() { return iso8601_at(std::chrono::system_clock::now()); }

std::string key_fingerprint(std::string_view public_key) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(public_key.data()),
                     public_key.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Takes 8 bytes, giving 16 digits, with a dash before bytes 2, 4 and 6: "XXXX-XXXX-XXXX-XXXX".
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string iso8601_at(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms.count() % 1000));
  return text;
}

}  // namespace lockwell::relay_server
