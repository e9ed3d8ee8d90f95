#include <sodium.h>

#include <cstring>

#include "core/age_format.h"

namespace lockwell::core::age {

void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::string_view info, std::uint8_t out[32]) {
  crypto_auth_hmacsha256_state state;
  SecretArray<crypto_auth_hmacsha256_BYTES> prk;
  // RFC 5869 section 2.2: PRK = HMAC-Hash(salt, IKM); an absent salt is an empty key, which
  // HMAC pads to the same zero block as the RFC's string of zeros.
  // libsodium declares the key pointer non-null even for an empty key.
  static constexpr std::uint8_t kNoSalt = 0;
  crypto_auth_hmacsha256_init(&state, salt.empty() ? &kNoSalt : salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  // Section 2.3: one block of output, T(1) = HMAC-Hash(PRK, info | 0x01).
  const std::uint8_t counter = 1;
  crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(info.data()),
                                info.size());
  crypto_auth_hmacsha256_update(&state, &counter, 1);
  crypto_auth_hmacsha256_final(&state, out);
  wipe(&state, sizeof state);
}

void header_mac(std::span<const std::uint8_t, kFileKeySize> file_key,
                std::span<const std::uint8_t> header_through_dashes, std::uint8_t out[kMacSize]) {
  SecretArray<32> key;
  hkdf_sha256(file_key, {}, kHeaderLabel, key.data());
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, header_through_dashes.data(), header_through_dashes.size());
  crypto_auth_hmacsha256_final(&state, out);
  wipe(&state, sizeof state);
}

bool is_small_order(std::span<const std::uint8_t, 32> point) {
  // The u-coordinates 0, 1, p-1 and the two points of order 8, and the non-canonical p and
  // p+1 (which reduce to 0 and 1). X25519 ignores the top bit (RFC 7748 section 5), so this
  // check does too.
  static constexpr std::uint8_t kPoints[7][32] = {
      {0},
      {1},
      {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
       0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
       0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
      {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
       0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
       0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  std::uint8_t masked[32];
  std::memcpy(masked, point.data(), 32);
  masked[31] &= 0x7f;
  for (const auto& p : kPoints) {
    if (std::memcmp(masked, p, 32) == 0) return true;
  }
  return false;
}

}  // namespace lockwell::core::age
