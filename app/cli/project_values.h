#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "app/cli/command_support.h"
#include "app/cli/project_choice.h"
#include "app/commands/fetch_values.h"
#include "app/config/config.h"

namespace lockwell::cli {

// --offline and --no-cache on a command that reads a project's values (they exclude each other).
struct CacheFlags {
  bool offline = false;
  bool no_cache = false;
  [[nodiscard]] commands::CacheMode mode() const {
    return offline    ? commands::CacheMode::kOffline
           : no_cache ? commands::CacheMode::kNoCache
                      : commands::CacheMode::kDefault;
  }
};
void add_cache_flags(CLI::App* command, CacheFlags& flags);

// A project's value list as a command reads it: the project, the configuration it was read
// with and the list (fetch_values.h; nothing decrypted).
struct ValueRead {
  config::Config config;
  ProjectChoice choice;
  commands::FetchedList list;
};

// Chooses the project (option) and reads its value list in mode. A project named by hand must
// be looked up on the relay, which offline cannot be asked: then only an id will do. In the
// default mode an id given by hand still reaches the cache when the relay cannot help to look
// it up. The stale-cache notice goes to stderr; the value names go to the completion cache.
// Fails with one sentence: choose_project's, fetch_value_list's (explained for a linked folder
// whose project is gone), or "Offline, name the project by its id (`lockwell projects` lists
// them), not by "{name}"."
[[nodiscard]] std::expected<ValueRead, std::string> read_value_list(const ProjectOption& option,
                                                                    commands::CacheMode mode);

// The project record ({"project", "members"}) for the membership commands. One relay read,
// explained on failure.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_project(
    const ProjectChoice& choice);

}  // namespace lockwell::cli
