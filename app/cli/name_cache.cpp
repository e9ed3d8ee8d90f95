/*
 * Reads and writes the completion names file. parse_names and names_text convert between the JSON
 * text and a NameCache, and load_names reads at most kMaxNameCacheBytes + 1 bytes and keeps the
 * result only when its relay and person match config. The two remember functions each load the
 * current cache, build the new one from the reply, and hand both to save_if_changed, which writes
 * only when they differ. Every write failure is dropped, so completion simply offers less.
 */
#include "app/cli/name_cache.h"

#include <sys/stat.h>

#include <fstream>

#include "app/config/atomic_file.h"
#include "app/value_cache/value_cache.h"

namespace lockwell::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string string_member(const ordered_json& item, const char* key) {
  if (!item.is_object()) return {};
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Errors from creating the folder, from chmod and from the atomic write are all ignored; equal
// caches skip the disk entirely.
void save_if_changed(const NameCache& before, const NameCache& after) {
  if (before == after) return;
  const auto path = name_cache_path();
  if (!path) return;
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  ::chmod(path->parent_path().c_str(), 0700);
  (void)config::write_atomically(*path, names_text(after));
}

}  // namespace

std::optional<fs::path> name_cache_path() {
  auto folder = config::cache_dir();
  if (!folder) return std::nullopt;
  return *folder / "names.json";
}

std::optional<NameCache> parse_names(std::string_view text) {
  // The size is checked before parsing, so an oversized file is never handed to the JSON parser.
  if (text.size() > kMaxNameCacheBytes) return std::nullopt;
  const ordered_json json = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  NameCache names{string_member(json, "relay_url"), string_member(json, "person_id"), {}, {}};
  if (const auto projects = json.find("projects"); projects != json.end() && projects->is_array()) {
    for (const auto& item : *projects) {
      ProjectName project{string_member(item, "id"), string_member(item, "name")};
      // Projects without a string id are dropped, so every kept entry has an id that completion
      // can offer.
      if (!project.id.empty()) names.projects.push_back(std::move(project));
    }
  }
  if (const auto values = json.find("values"); values != json.end() && values->is_object()) {
    for (const auto& [id, list] : values->items()) {
      if (!list.is_array()) continue;
      std::vector<std::string>& out = names.values[id];
      for (const auto& name : list) {
        if (name.is_string()) out.push_back(name.get<std::string>());
      }
    }
  }
  return names;
}

std::string names_text(const NameCache& names) {
  ordered_json projects = ordered_json::array();
  for (const auto& p : names.projects) projects.push_back({{"id", p.id}, {"name", p.name}});
  ordered_json values = ordered_json::object();
  for (const auto& [id, list] : names.values) values[id] = list;
  const ordered_json json = {{"relay_url", names.relay_url},
                             {"person_id", names.person_id},
                             {"projects", std::move(projects)},
                             {"values", std::move(values)}};
  // The replace handler swaps invalid UTF-8 for a replacement character instead of throwing, so an
  // odd project or value name cannot stop the write.
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

NameCache load_names(const config::Config& config) {
  NameCache empty{config.relay_url, config.person_id, {}, {}};
  const auto path = name_cache_path();
  if (!path) return empty;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return empty;
  // One byte past the limit is read, so a file over the limit yields kMaxNameCacheBytes + 1 bytes
  // and parse_names rejects it; a 5 MiB file, for example, loads as empty.
  std::string text(kMaxNameCacheBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto names = parse_names(text);
  // A file written for another relay or person counts as empty, and the next save replaces it.
  if (!names || names->relay_url != config.relay_url || names->person_id != config.person_id) {
    return empty;
  }
  return std::move(*names);
}

void remember_projects(const config::Config& config, const ordered_json& list) {
  const auto projects = list.is_object() ? list.find("projects") : list.end();
  if (!list.is_object() || projects == list.end() || !projects->is_array()) return;
  const NameCache before = load_names(config);
  // The new cache starts empty and copies value lists only for projects still in the reply, which
  // is how dropped projects lose their names.
  NameCache after{config.relay_url, config.person_id, {}, {}};
  std::vector<std::string> ids;
  for (const auto& item : *projects) {
    ProjectName project{string_member(item, "id"), string_member(item, "name")};
    if (project.id.empty()) continue;
    if (const auto kept = before.values.find(project.id); kept != before.values.end()) {
      after.values.insert(*kept);
    }
    ids.push_back(project.id);
    after.projects.push_back(std::move(project));
  }
  save_if_changed(before, after);
  // The cached value lists are only forgotten when config has a public key.
  if (config.public_key) {
    commands::forget_cached_projects_except(config.relay_url, *config.public_key, ids);
  }
}

void remember_value_names(const config::Config& config, std::string_view project_id,
                          const ordered_json& keys) {
  const NameCache before = load_names(config);
  NameCache after = before;
  std::vector<std::string>& names = after.values[std::string(project_id)];
  // The old list is cleared first, so the result mirrors the reply; an entry without a string name
  // adds an empty string.
  names.clear();
  if (keys.is_array()) {
    for (const auto& item : keys) names.push_back(string_member(item, "name"));
  }
  save_if_changed(before, after);
}

}  // namespace lockwell::cli
