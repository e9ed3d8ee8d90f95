/*
 * Implements the checks in serve_guard.h using libsodium for randomness and constant-time
 * comparison, and plain suffix and prefix matching for Host and Origin.
 */
#include "app/serve/serve_guard.h"

#include <sodium.h>

#include <array>
#include <string>

#include "core/text.h"

namespace lockwell::shell {

core::SecretString make_token() {
  if (sodium_init() < 0) std::abort();  // no randomness: nothing safe left to do
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::array<char, 65> hex{};
  // hex holds 65 bytes because sodium_bin2hex writes 64 digits plus a terminating NUL.
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  core::SecretString token(std::string_view(hex.data(), 64));
  // Both buffers are wiped once copied, so the token survives only inside the SecretString.
  core::wipe(raw.data(), raw.size());
  core::wipe(hex.data(), hex.size());
  return token;
}

bool token_matches(std::string_view given, const core::SecretString& expected) {
  // Lengths are checked first because sodium_memcmp compares a fixed count. An empty expected
  // token matches nothing, not even an empty header.
  if (expected.empty() || given.size() != expected.size()) return false;
  return sodium_memcmp(given.data(), expected.c_str(), given.size()) == 0;
}

bool host_allowed(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || core::equal_ignoring_ascii_case(host, "localhost");
}

bool origin_allowed(std::optional<std::string_view> origin, int port) {
  if (!origin) return true;
  constexpr std::string_view kScheme = "http://";
  if (!origin->starts_with(kScheme)) return false;
  return host_allowed(origin->substr(kScheme.size()), port);
}

}  // namespace lockwell::shell
