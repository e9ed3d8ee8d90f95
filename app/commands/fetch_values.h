#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "core/secret.h"

namespace lockwell::commands {

// How the command line may use the value cache (value_cache.h).
enum class CacheMode {
  kDefault,  // ask the relay; when it cannot be reached, use the cache and say so
  kOffline,  // never contact the relay: the cache or nothing
  kNoCache,  // never read or write the cache: the relay or nothing
};

enum class ValueSource { kRelay, kCache };

// One value of a project. value is nullopt when it does not open with this machine's key (it
// was stored before this key joined, or it is damaged).
struct FetchedValue {
  std::string name;
  nlohmann::ordered_json updated_at;
  std::optional<core::SecretString> value;
};

// A project's values and where they came from. notice, when set, is the line for stderr that
// says the values may be stale ("relay unreachable; using values cached 3 h ago").
struct FetchedValues {
  std::vector<FetchedValue> values;
  ValueSource source = ValueSource::kRelay;
  std::int64_t fetched_at = 0;  // seconds since the Unix epoch
  nlohmann::ordered_json encryption_version;
  std::optional<std::string> notice;
};

// The decrypted values of project_id for the configured account. One relay request (the value
// list, which carries the project's version) unless mode says otherwise; every fresh list
// replaces the cache entry. The relay's not_found (the person left or was removed, or the
// project is gone) drops that project's entry and unauthorized (the account is gone) every
// entry of this account before failing. Decryption runs on up to default_workers() threads
// under the identity cache's lock. Fails with one sentence: the relay's explained error, the
// identity and token texts of caches.h, or "No values of this project are cached on this
// machine; run once with the relay reachable." (offline, or relay unreachable, with no entry).
[[nodiscard]] std::expected<FetchedValues, std::string> fetch_values(
    const config::Config& config, std::string_view project_id, CacheMode mode);

}  // namespace lockwell::commands
