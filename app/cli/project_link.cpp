/*
 * Reads, writes and locates the per-folder link file. find_link_file walks from a folder up to the
 * root and returns the first link file path. read_link reads at most one byte past
 * kMaxLinkFileBytes and leaves every check of the content to parse_link, which rejects bad input
 * rather than throwing. write_link serializes with link_text, replaces the file atomically, then
 * makes it world-readable.
 */
#include "app/cli/project_link.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/config/atomic_file.h"

namespace lockwell::cli {

namespace fs = std::filesystem;

std::optional<ProjectLink> parse_link(std::string_view text) {
  // read_link reads one byte past the limit, so a file that is too long arrives here longer than
  // kMaxLinkFileBytes and is rejected rather than cut to a prefix that might parse.
  if (text.size() > kMaxLinkFileBytes) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and fails
  // the next check.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto id = json.find("project_id");
  const auto relay = json.find("relay_url");
  const auto name = json.find("project_name");
  if (id == json.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  if (relay == json.end() || !relay->is_string()) return std::nullopt;
  ProjectLink link{id->get<std::string>(), "", relay->get<std::string>(), {}};
  // A project_name of the wrong type is ignored and leaves the name empty, whereas a wrong
  // allow_env rejects the whole link.
  if (name != json.end() && name->is_string()) link.project_name = name->get<std::string>();
  if (const auto allow = json.find("allow_env"); allow != json.end()) {
    if (!allow->is_array()) return std::nullopt;
    for (const auto& item : *allow) {
      if (!item.is_string()) return std::nullopt;
      link.allow_env.push_back(item.get<std::string>());
    }
  }
  return link;
}

std::string link_text(const ProjectLink& link) {
  nlohmann::ordered_json json = {{"project_id", link.project_id},
                                 {"project_name", link.project_name},
                                 {"relay_url", link.relay_url}};
  if (!link.allow_env.empty()) json["allow_env"] = link.allow_env;
  // Invalid UTF-8 in a field is replaced instead of throwing, so building the text cannot fail on
  // odd bytes.
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<fs::path> find_link_file(const fs::path& folder) {
  std::error_code error;
  fs::path here = fs::absolute(folder, error);
  if (error) return std::nullopt;
  while (true) {
    fs::path candidate = here / kLinkFileName;
    // symlink_status counts any entry, even a dangling symlink, as found; an error leaves the
    // status unknown, so the candidate counts as absent and the walk goes on.
    if (fs::exists(fs::symlink_status(candidate, error))) return candidate;
    // From /home/a the walk checks /home/a, /home and /, then stops.
    if (!here.has_relative_path()) return std::nullopt;  // the root
    here = here.parent_path();
  }
}

std::expected<ProjectLink, std::string> read_link(const fs::path& path) {
  const std::string unusable = path.string() +
                               " is not a valid project link; run `lockwell link PROJECT` in "
                               "that folder again, or remove the file.";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected("Could not read " + path.string() + ": " + config::os_error_text(errno));
  }
  std::string text;
  text.resize(kMaxLinkFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto link = parse_link(text);
  if (!link) return std::unexpected(unusable);
  return std::move(*link);
}

std::expected<fs::path, std::string> write_link(const fs::path& folder, const ProjectLink& link) {
  const fs::path path = folder / kLinkFileName;
  if (auto written = config::write_atomically(path, link_text(link)); !written) {
    return std::unexpected("Could not write " + path.string() + ": " + written.error());
  }
  // The temporary file was private; nothing in a link is secret, and teammates sharing the
  // folder (or a repository) should be able to read it.
  (void)::chmod(path.c_str(), 0644);
  return path;
}

}  // namespace lockwell::cli
