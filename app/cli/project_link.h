#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lockwell::cli {

// The link between a folder and a project: `.lockwell.json` in the folder, found from any
// folder below it the way git finds `.git`. It holds no secret, only which project and relay:
//   {"project_id": "...", "project_name": "...", "relay_url": "...", "allow_env": ["..."]}
// project_name is a reminder for people reading the file; the id decides. allow_env (optional)
// names variables that `lockwell run` may set although they make programs run code
// (run_environment.h: runs_code).

inline constexpr std::string_view kLinkFileName = ".lockwell.json";
// A link file is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t kMaxLinkFileBytes = 64 * 1024;

struct ProjectLink {
  std::string project_id;
  std::string project_name;
  std::string relay_url;
  std::vector<std::string> allow_env;

  friend bool operator==(const ProjectLink&, const ProjectLink&) = default;
};

// The link in text, or nullopt when the text is not a JSON object with a non-empty string
// "project_id" and a string "relay_url" ("project_name" may be absent; "allow_env", when
// present, must be an array of strings). Extra members are ignored. Never throws.
[[nodiscard]] std::optional<ProjectLink> parse_link(std::string_view text);

// The file's bytes: pretty-printed JSON with a final line feed ("allow_env" only when not
// empty).
[[nodiscard]] std::string link_text(const ProjectLink& link);

// The nearest link file at or above folder (folder, its parent, ... up to the root), or nullopt.
[[nodiscard]] std::optional<std::filesystem::path> find_link_file(
    const std::filesystem::path& folder);

// Reads and parses the link file at path. Fails with one sentence: the file cannot be read, is
// too long, or is not a link.
[[nodiscard]] std::expected<ProjectLink, std::string> read_link(const std::filesystem::path& path);

// Writes the link into folder/.lockwell.json (replacing it atomically; readable by everyone, it
// holds nothing secret). Fails with "Could not write {path}: {error}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> write_link(
    const std::filesystem::path& folder, const ProjectLink& link);

}  // namespace lockwell::cli
