#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/secret.h"

namespace lockwell::relay_server {

using TokenHash = std::array<std::uint8_t, 32>;

// A fresh random id: 16 bytes from the system CSPRNG as 32 lower-case hex digits. Ids carry no
// order and reveal nothing about how many records exist.
std::string new_id();

// A fresh bearer token: 32 random bytes, base64url without padding (43 characters). It is
// handed out once; only its hash is stored.
core::SecretString new_token();

// SHA-256 over the token text. Lookups go by this hash, so a stolen database yields no token.
TokenHash hash_token(std::string_view token);

// The current time in UTC as ISO 8601 with milliseconds, e.g. "2024-05-01T12:00:00.250Z".
// Always this fixed width, so comparing two such texts compares the times.
std::string now_iso8601();
std::string iso8601_at(std::chrono::system_clock::time_point time);

// A public key's fingerprint as people compare it by eye, computed as the client computes it:
// SHA-256 over the key text's bytes, the first 16 upper-case hex digits in four groups of four
// joined by "-" ("BA78-16BF-8F01-CFEA" for "abc").
std::string key_fingerprint(std::string_view public_key);

}  // namespace lockwell::relay_server
