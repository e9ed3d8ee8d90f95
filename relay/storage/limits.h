#pragma once

#include <cstddef>
#include <cstdint>

namespace lockwell::relay_server {

// What one request may carry. Anything over a limit is refused and nothing is stored.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxCiphertextBytes = 256 * 1024;  // base64 text of one value
inline constexpr std::size_t kMaxValuesPerProject = 5000;
// A project's values as its value-list reply carries them (value_reply_bytes summed). Clients
// read replies of up to 10 MiB; the rest is margin for the reply's frame and for the
// re-encryption requests, which carry every value once more.
inline constexpr std::int64_t kMaxProjectBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxValueNameBytes = 256;
inline constexpr std::size_t kMaxEmailBytes = 254;  // RFC 5321's limit on a forward path
inline constexpr std::size_t kMaxNameBytes = 200;   // display, project and team names

}  // namespace lockwell::relay_server
