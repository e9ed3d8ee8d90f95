#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"

namespace lockwell::cli {

// The names shell completion offers: the person's projects and each project's value names, as
// the last command that fetched them saw them. Names only, never a value or a ciphertext, so a
// tab press never touches the relay or the keyring. One file, $XDG_CACHE_HOME/lockwell/names.json
// (else ~/.cache/lockwell/names.json), mode 600 in a folder of mode 700, replaced atomically and
// only when something changed. Written for one relay and person; another account's file counts
// as empty. Main thread only; failures are ignored (completion then offers less).

struct ProjectName {
  std::string id;
  std::string name;
  friend bool operator==(const ProjectName&, const ProjectName&) = default;
};

struct NameCache {
  std::string relay_url;
  std::string person_id;
  std::vector<ProjectName> projects;
  std::map<std::string, std::vector<std::string>> values;  // project id → value names
  friend bool operator==(const NameCache&, const NameCache&) = default;
};

// Largest names file read; a bigger one counts as empty.
inline constexpr std::size_t kMaxNameCacheBytes = 4 << 20;

[[nodiscard]] std::optional<std::filesystem::path> name_cache_path();

// The names kept for config's relay and person (empty when none are, or the file is unusable).
[[nodiscard]] NameCache load_names(const config::Config& config);

// After a project list reply ({"projects": [{id, name}]}): keeps the list, and forgets the value
// names of projects no longer in it, and their cached value lists (value_cache.h).
void remember_projects(const config::Config& config, const nlohmann::ordered_json& list);
// After reading the value list ([{name, ...}]) of project_id.
void remember_value_names(const config::Config& config, std::string_view project_id,
                          const nlohmann::ordered_json& keys);

// The parse and the text behind the file, for tests and fuzzing.
[[nodiscard]] std::optional<NameCache> parse_names(std::string_view text);
[[nodiscard]] std::string names_text(const NameCache& names);

}  // namespace lockwell::cli
