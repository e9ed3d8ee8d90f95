#include "app/cli/project_values.h"

#include "app/cli/name_cache.h"

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/projects.h"
#include "app/commands/work_split.h"
#include "app/relay/explain.h"
#include "app/relay/path.h"
#include "core/secret.h"

namespace lockwell::cli {
namespace {

using nlohmann::ordered_json;

std::expected<ordered_json, std::string> relay_read(const ProjectChoice& choice,
                                                    const std::string& path) {
  auto account = commands::open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = account->relay.get(path);
  if (!reply) return std::unexpected(explain_project_failure(choice, relay::explain(std::move(reply.error()))));
  return std::move(*reply);
}

}  // namespace

ProjectValues::ProjectValues(ordered_json entries) : entries_(std::move(entries)) {
  static const ordered_json kNull;
  if (!entries_.is_array()) return;
  for (const ordered_json& entry : entries_) {
    if (!entry.is_object()) continue;
    Value value{"", std::nullopt, &kNull};
    if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
      value.name = name->get_ref<const std::string&>();
    }
    if (auto text = entry.find("value"); text != entry.end() && text->is_string()) {
      value.text = std::string_view(text->get_ref<const std::string&>());
    }
    if (auto updated = entry.find("updated_at"); updated != entry.end()) value.updated_at = &*updated;
    values_.push_back(value);
  }
}

ProjectValues::~ProjectValues() {
  if (!entries_.is_array()) return;
  for (ordered_json& entry : entries_) {
    if (!entry.is_object()) continue;
    if (auto text = entry.find("value"); text != entry.end() && text->is_string()) {
      std::string& plaintext = text->get_ref<std::string&>();
      core::wipe(plaintext.data(), plaintext.capacity());
    }
  }
}

const ProjectValues::Value* ProjectValues::find(std::string_view name) const {
  for (const Value& value : values_) {
    if (value.name == name) return &value;
  }
  return nullptr;
}

std::expected<ordered_json, std::string> fetch_key_list(const ProjectChoice& choice) {
  auto account = commands::open_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = account->relay.get(relay::project_path(choice.id) + "/keys");
  if (!reply) {
    return std::unexpected(explain_project_failure(choice, relay::explain(std::move(reply.error()))));
  }
  remember_value_names(account->config, choice.id, *reply);
  return std::move(*reply);
}

std::expected<ProjectValues, std::string> load_values(const ProjectChoice& choice) {
  auto config = commands::require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  auto list = fetch_key_list(choice);
  if (!list) return std::unexpected(std::move(list.error()));
  static const ordered_json kNoKeys = ordered_json::array();
  const auto keys = list->find("keys");
  const ordered_json& items = keys != list->end() ? *keys : kNoKeys;
  auto entries = commands::with_identity(config->person_id, [&](const core::Identity& identity) {
    return commands::detail_keys(items, identity, commands::default_workers());
  });
  if (!entries) return std::unexpected(std::move(entries.error()));
  return ProjectValues(std::move(*entries));
}

std::expected<ordered_json, std::string> read_project(const ProjectChoice& choice) {
  return relay_read(choice, relay::project_path(choice.id));
}

}  // namespace lockwell::cli
