#include "app/commands/fetch_values.h"

#include <chrono>

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/projects.h"
#include "app/commands/value_cache.h"
#include "app/commands/work_split.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kNothingCached =
    "No values of this project are cached on this machine; run once with the relay reachable.";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<FetchedValues, std::string> decrypt_all(const config::Config& config,
                                                      const ordered_json& keys) {
  auto opened = with_identity(config.person_id, [&](const core::Identity& identity) {
    return open_values(keys, identity, default_workers());
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  FetchedValues out;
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
    value.value = std::move((*opened)[i]);
    out.values.push_back(std::move(value));
  }
  return out;
}

std::expected<FetchedValues, std::string> from_cache(const config::Config& config,
                                                     const CachedValues& cached) {
  auto values = decrypt_all(config, cached.keys);
  if (!values) return values;
  values->source = ValueSource::kCache;
  values->fetched_at = cached.fetched_at;
  values->encryption_version = cached.encryption_version;
  return values;
}

}  // namespace

std::expected<FetchedValues, std::string> fetch_values(const config::Config& config,
                                                       std::string_view project_id,
                                                       CacheMode mode) {
  const std::string public_key = config.public_key.value_or("");
  auto cached = [&] { return load_cached_values(config.relay_url, public_key, project_id); };

  if (mode == CacheMode::kOffline) {
    auto entry = cached();
    if (!entry) return std::unexpected(std::string(kNothingCached));
    return from_cache(config, *entry);
  }

  auto client = relay_for(config);
  if (!client) return std::unexpected(std::move(client.error()));
  auto reply = client->get(relay::project_path(project_id) + "/keys");
  if (!reply) {
    const std::string& code = reply.error().code;
    if (mode == CacheMode::kDefault && code == "unreachable") {
      auto entry = cached();
      if (!entry) return std::unexpected(relay::explain(std::move(reply.error())));
      auto values = from_cache(config, *entry);
      if (values) {
        values->notice = "relay unreachable; using values cached " +
                         describe_age(now_seconds() - entry->fetched_at);
      }
      return values;
    }
    if (code == "not_found") forget_cached_project(config.relay_url, public_key, project_id);
    if (code == "unauthorized") forget_cached_account(config.relay_url, public_key);
    return std::unexpected(relay::explain(std::move(reply.error())));
  }

  CachedValues fresh;
  fresh.relay_url = config.relay_url;
  fresh.public_key = public_key;
  fresh.project_id = std::string(project_id);
  fresh.fetched_at = now_seconds();
  if (auto it = reply->find("encryption_version"); it != reply->end()) {
    fresh.encryption_version = *it;
  }
  if (auto it = reply->find("keys"); it != reply->end() && it->is_array()) {
    fresh.keys = std::move(*it);
  }
  auto values = decrypt_all(config, fresh.keys);
  if (!values) return values;
  values->source = ValueSource::kRelay;
  values->fetched_at = fresh.fetched_at;
  values->encryption_version = fresh.encryption_version;
  if (mode == CacheMode::kDefault && !public_key.empty()) store_cached_values(fresh);
  return values;
}

}  // namespace lockwell::commands
