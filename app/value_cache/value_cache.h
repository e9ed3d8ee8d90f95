#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lockwell::commands {

// The last value list fetched for each project, kept so that the command line can work while
// the relay cannot be reached. It holds what the relay holds: names, dates and age ciphertexts
// to the member's key, never a plaintext. Folder config::cache_dir()
// ($XDG_CACHE_HOME/lockwell, else ~/.cache/lockwell), mode 700; one folder per relay and public
// key, one file per project, mode 600, each replaced atomically. Blocking file system calls; any
// thread, but two processes writing one entry at once leave one of the two whole entries.

// What is kept of one project.
struct CachedValues {
  std::string relay_url;
  std::string public_key;
  std::string project_id;
  nlohmann::ordered_json encryption_version;  // as the relay sent it
  // When the list was last known to be the relay's, in seconds since the Unix epoch: written
  // when it was downloaded; the file's modification time when that is later (a read that found
  // the project's version unchanged marks the entry current without rewriting it).
  std::int64_t fetched_at = 0;
  nlohmann::ordered_json keys =
      nlohmann::ordered_json::array();  // [{name, ciphertext, updated_at}]
};

// The entry for (relay, public key, project), or nullopt when there is none or it cannot be
// used (not a regular private file of ours, too large, not the expected JSON, or written for
// another relay, key or project).
[[nodiscard]] std::optional<CachedValues> load_cached_values(std::string_view relay_url,
                                                             std::string_view public_key,
                                                             std::string_view project_id);

// Replaces the entry, keeping of each key only name, ciphertext and updated_at. Failures are
// ignored: the cache only ever saves a trip.
void store_cached_values(const CachedValues& values);

// The relay confirmed that the entry is its current list: the entry counts as fetched now
// (its modification time is set; nothing is rewritten). A missing entry is fine.
void mark_cached_values_current(std::string_view relay_url, std::string_view public_key,
                                std::string_view project_id);

// Removes one project's entry / every entry of one relay and key. Missing entries are fine.
void forget_cached_project(std::string_view relay_url, std::string_view public_key,
                           std::string_view project_id);
void forget_cached_account(std::string_view relay_url, std::string_view public_key);
// After a project list: removes the entries of one relay and key for every project not in
// project_ids (the person left it, was removed, or it was deleted).
void forget_cached_projects_except(std::string_view relay_url, std::string_view public_key,
                                   const std::vector<std::string>& project_ids);

// The parse behind load_cached_values and the text store_cached_values writes, for tests and
// fuzzing: parse_cached_values gives nullopt unless text is an entry; the text of a parsed
// entry parses again, to an entry of the same text.
[[nodiscard]] std::optional<CachedValues> parse_cached_values(std::string_view text);
[[nodiscard]] std::string cached_values_text(const CachedValues& values);

// "3 h ago" and the like, for a cache entry's age in seconds (negative counts as 0).
[[nodiscard]] std::string describe_age(std::int64_t seconds);

}  // namespace lockwell::commands
