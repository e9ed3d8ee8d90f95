#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "core/secret.h"

namespace lockwell::commands {

// How the command line may use the value cache (value_cache.h).
enum class CacheMode {
  kDefault,  // ask the relay; when it cannot be reached, use the cache and say so
  kOffline,  // never contact the relay: the cache or nothing
  kNoCache,  // never read or write the cache: the relay or nothing
};

// kRelay: the list is the relay's current one (downloaded now, or cached and confirmed by the
// project's version just now). kCache: the cached copy, which may be stale.
enum class ValueSource { kRelay, kCache };

// A project's stored value list: names, dates and age ciphertexts, nothing decrypted.
struct FetchedList {
  nlohmann::ordered_json keys =
      nlohmann::ordered_json::array();  // [{name, ciphertext, updated_at}]
  ValueSource source = ValueSource::kRelay;
  // When the list was last known to be the relay's (downloaded, or confirmed by the project's
  // version), in seconds since the Unix epoch.
  std::int64_t fetched_at = 0;
  nlohmann::ordered_json encryption_version;
  // When set, the line for stderr that says the values may be stale ("relay unreachable; using
  // values cached 3 h ago").
  std::optional<std::string> notice;
};

// One value of a project. value is nullopt when it does not open with this machine's key (it
// was stored before this key joined, or it is damaged).
struct FetchedValue {
  std::string name;
  nlohmann::ordered_json updated_at;
  std::optional<core::SecretString> value;
};

// A project's values, decrypted, and where they came from (as FetchedList).
struct FetchedValues {
  std::vector<FetchedValue> values;
  ValueSource source = ValueSource::kRelay;
  std::int64_t fetched_at = 0;
  nlohmann::ordered_json encryption_version;
  std::optional<std::string> notice;
};

// The value list of project_id for the configured account. Nothing is decrypted, so the
// identity is not needed (the token is, unless offline).
//  - kDefault with a cache entry: one small read of the project record; when its version equals
//    the entry's, the entry is the current list and is used as it stands (every value write,
//    membership change and key rotation moves the version). Otherwise the value list is
//    downloaded and replaces the entry. When the relay cannot be reached, the entry serves,
//    with a notice.
//  - kDefault without an entry, and kNoCache: one read of the value list (which carries the
//    version); kNoCache neither reads nor writes the cache.
//  - kOffline: the entry, without contacting the relay.
// The relay's not_found (the person left or was removed, or the project is gone) drops that
// project's entry and unauthorized (the account is gone) every entry of this account before
// failing, on either read. Fails with one sentence: the relay's explained error, the token
// texts of caches.h, or "No values of this project are cached on this machine; run once with
// the relay reachable." (offline, or relay unreachable, with no entry).
[[nodiscard]] std::expected<FetchedList, std::string> fetch_value_list(const config::Config& config,
                                                                       std::string_view project_id,
                                                                       CacheMode mode);

// Decrypts every element of list.keys on up to default_workers() threads under the identity
// cache's lock. Fails only with the identity texts of caches.h.
[[nodiscard]] std::expected<FetchedValues, std::string> open_value_list(
    const config::Config& config, const FetchedList& list);

// fetch_value_list, then open_value_list.
[[nodiscard]] std::expected<FetchedValues, std::string> fetch_values(const config::Config& config,
                                                                     std::string_view project_id,
                                                                     CacheMode mode);

}  // namespace lockwell::commands
