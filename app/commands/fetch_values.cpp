/*
 * Gets a project's encrypted value list according to CacheMode, then decrypts it. fetch_value_list
 * reads the cache entry first (unless kNoCache) and serves it alone when offline. Otherwise it
 * confirms the entry against the project record's encryption_version, or downloads the list and
 * stores it in kDefault. Relay failures go through one handler that may fall back to the entry or
 * drop cache entries. open_value_list decrypts under the stored identity and pairs each result
 * with its name and date; fetch_values chains the two.
 */
#include "app/commands/fetch_values.h"

#include <chrono>

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/projects.h"
#include "app/parallel/work_split.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"
#include "app/value_cache/value_cache.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kNothingCached =
    "No values of this project are cached on this machine; run once with the relay reachable.";

// Wall-clock seconds since the epoch, the unit of fetched_at and of the age shown in the notice.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Moves keys and version out of entry, so entry must not be used afterwards; notice is left unset.
FetchedList from_entry(CachedValues&& entry, ValueSource source) {
  FetchedList list;
  list.keys = std::move(entry.keys);
  list.source = source;
  list.fetched_at = entry.fetched_at;
  list.encryption_version = std::move(entry.encryption_version);
  return list;
}

// The project's version in a project record reply ({"project": {..., "encryption_version"}}),
// or null.
ordered_json record_version(const ordered_json& record) {
  if (!record.is_object()) return nullptr;
  auto project = record.find("project");
  if (project == record.end() || !project->is_object()) return nullptr;
  // A record without the field gives null, which never equals an entry's integer version, so the
  // full list is then downloaded.
  return project->value("encryption_version", ordered_json());
}

}  // namespace

std::expected<FetchedList, std::string> fetch_value_list(const config::Config& config,
                                                         std::string_view project_id,
                                                         CacheMode mode) {
  // An unset public key becomes the empty string; it still keys cache reads and removals, but
  // fresh lists are then never stored.
  const std::string public_key = config.public_key.value_or("");
  std::optional<CachedValues> entry;
  if (mode != CacheMode::kNoCache) {
    entry = load_cached_values(config.relay_url, public_key, project_id);
  }
  if (mode == CacheMode::kOffline) {
    if (!entry) return std::unexpected(std::string(kNothingCached));
    return from_entry(std::move(*entry), ValueSource::kCache);
  }

  auto client = relay_for(config);
  if (!client) return std::unexpected(std::move(client.error()));

  // A relay read failed: fall back to the entry when the relay is away, forget what the relay
  // says is no longer ours, explain the rest.
  auto failed = [&](relay_client::RelayError error) -> std::expected<FetchedList, std::string> {
    // Only an unreachable relay falls back, and only when an entry was loaded. fetched_at stays
    // the entry's own, so the notice gives its real age.
    if (error.code == "unreachable" && entry) {
      FetchedList list = from_entry(std::move(*entry), ValueSource::kCache);
      list.notice =
          "relay unreachable; using values cached " + describe_age(now_seconds() - list.fetched_at);
      return list;
    }
    // The removals happen before the error is returned; every other code leaves the cache as it
    // is.
    if (error.code == "not_found") forget_cached_project(config.relay_url, public_key, project_id);
    if (error.code == "unauthorized") forget_cached_account(config.relay_url, public_key);
    return std::unexpected(relay_client::explain(std::move(error)));
  };

  // The project record is a few hundred bytes per member; the value list grows with every value
  // and every member's stanza in each. An entry at the relay's version is the current list.
  if (entry && entry->encryption_version.is_number_integer()) {
    auto record = client->get(relay_client::project_path(project_id));
    if (!record) return failed(std::move(record.error()));
    if (record_version(*record) == entry->encryption_version) {
      // The confirmed entry is reported as the relay's, with fetched_at set to now, matching what
      // fetched_at means in FetchedList.
      mark_cached_values_current(config.relay_url, public_key, project_id);
      FetchedList list = from_entry(std::move(*entry), ValueSource::kRelay);
      list.fetched_at = now_seconds();
      return list;
    }
  }

  auto reply = client->get(relay_client::project_path(project_id) + "/keys");
  if (!reply) return failed(std::move(reply.error()));

  CachedValues fresh;
  fresh.relay_url = config.relay_url;
  fresh.public_key = public_key;
  fresh.project_id = std::string(project_id);
  fresh.fetched_at = now_seconds();
  // A reply lacking either field leaves the version null or keys an empty array rather than
  // failing.
  if (auto it = reply->find("encryption_version"); it != reply->end()) {
    fresh.encryption_version = *it;
  }
  if (auto it = reply->find("keys"); it != reply->end() && it->is_array()) {
    fresh.keys = std::move(*it);
  }
  // Only kDefault with a known public key writes the cache.
  if (mode == CacheMode::kDefault && !public_key.empty()) store_cached_values(fresh);
  return from_entry(std::move(fresh), ValueSource::kRelay);
}

std::expected<FetchedValues, std::string> open_value_list(const config::Config& config,
                                                          const FetchedList& list) {
  const ordered_json& keys = list.keys;
  // The whole list is passed at once so open_values can spread it over default_workers() threads.
  auto opened = with_identity(config.person_id, [&](const core::Identity& identity) {
    return open_values(keys, identity, default_workers());
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  FetchedValues out;
  out.source = list.source;
  out.fetched_at = list.fetched_at;
  out.encryption_version = list.encryption_version;
  out.notice = list.notice;
  // A list that is not an array gives no values, but source, time, version and notice are still
  // copied.
  if (!keys.is_array()) return out;
  out.values.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ordered_json& key = keys[i];
    FetchedValue value;
    if (key.is_object()) {
      if (auto name = key.find("name"); name != key.end() && name->is_string()) {
        value.name = name->get<std::string>();
      }
      value.updated_at = key.value("updated_at", ordered_json());
    }
    // Results pair with elements by index. An element past the end of the results keeps value
    // nullopt, and a missing or non-string name leaves name empty.
    if (i < opened->size()) value.value = std::move((*opened)[i]);
    out.values.push_back(std::move(value));
  }
  return out;
}

std::expected<FetchedValues, std::string> fetch_values(const config::Config& config,
                                                       std::string_view project_id,
                                                       CacheMode mode) {
  auto list = fetch_value_list(config, project_id, mode);
  if (!list) return std::unexpected(std::move(list.error()));
  return open_value_list(config, *list);
}

}  // namespace lockwell::commands
