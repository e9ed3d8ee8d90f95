/*
 * Resolves which project a command targets. choose_project tries the option and then
 * LOCKWELL_PROJECT through project_named, and resolves such text with from_list, which fetches the
 * project list, refreshes the names cache and hands off to pick_project. Otherwise it reads the
 * nearest link file and trusts its id once the file's relay matches the configured one.
 * explain_project_failure lists projects again after a failed command to tell a stale link apart
 * from any other failure.
 */
#include "app/cli/project_choice.h"

#include <cstdlib>
#include <vector>

#include "app/cli/name_cache.h"
#include "app/cli/project_link.h"
#include "app/commands/account_opening.h"
#include "app/commands/projects.h"
#include "core/text.h"

namespace lockwell::cli {
namespace {

using nlohmann::ordered_json;

std::string text_member(const ordered_json& item, const char* key) {
  if (!item.is_object()) return {};
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<ProjectChoice, std::string> from_list(const config::Config& config,
                                                    std::string_view text,
                                                    ProjectChoice::Source source) {
  auto list = commands::list_projects();
  if (!list) return std::unexpected(std::move(list.error()));
  remember_projects(config, *list);
  auto chosen = pick_project(*list, text);
  // The source is set only on success; pick_project itself leaves the default kOption.
  if (chosen) chosen->source = source;
  return chosen;
}

}  // namespace

std::expected<ProjectChoice, std::string> pick_project(const ordered_json& list,
                                                       std::string_view text) {
  // A local empty array gives the reference something to bind to when the reply has no usable
  // "projects" array.
  const ordered_json empty = ordered_json::array();
  const ordered_json& projects =
      list.is_object() && list.contains("projects") && list["projects"].is_array()
          ? list["projects"]
          : empty;
  struct Candidate {
    std::string id, name;
  };
  std::vector<Candidate> all;
  for (const auto& item : projects)
    all.push_back({text_member(item, "id"), text_member(item, "name")});

  // An exact id beats any name; the empty check stops empty text from matching a project that has
  // no id.
  for (const Candidate& c : all) {
    if (!c.id.empty() && c.id == text) return ProjectChoice{c.id, c.name};
  }
  std::vector<Candidate> named;
  for (const Candidate& c : all) {
    if (c.name == text) named.push_back(c);
  }
  // Case-insensitive matching is tried only when no exact name matches: with "API" and "api", the
  // text "api" picks "api" alone, while "Api" matches both and is reported as ambiguous.
  if (named.empty()) {
    for (const Candidate& c : all) {
      if (core::equal_ignoring_ascii_case(c.name, text)) named.push_back(c);
    }
  }
  if (named.size() == 1) return ProjectChoice{named[0].id, named[0].name};
  // Each candidate is listed with its id, since the id is the one thing that tells them apart.
  if (named.size() > 1) {
    std::string message =
        "More than one of your projects is called " + core::escape_for_display(text) + ": ";
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (i) message += ", ";
      message += core::escape_for_display(named[i].name) + " (" +
                 core::escape_for_display(named[i].id) + ")";
    }
    return std::unexpected(message + ". Use the id.");
  }
  std::string message = "You have no project called " + core::escape_for_display(text) + ".";
  if (all.empty()) return std::unexpected(message + " You have no projects yet.");
  message += " Your projects: ";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i) message += ", ";
    message += core::escape_for_display(all[i].name);
  }
  return std::unexpected(message + ".");
}

std::optional<NamedProject> project_named(const std::optional<std::string>& option) {
  if (option) return NamedProject{*option, ProjectChoice::Source::kOption};
  // An empty LOCKWELL_PROJECT counts as unset, so the link file decides.
  if (const char* env = std::getenv("LOCKWELL_PROJECT"); env && *env) {
    return NamedProject{env, ProjectChoice::Source::kEnvironment};
  }
  return std::nullopt;
}

std::expected<ProjectChoice, std::string> choose_project(const std::optional<std::string>& option) {
  auto config = commands::require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto named = project_named(option)) return from_list(*config, named->text, named->source);
  std::error_code error;
  const auto here = std::filesystem::current_path(error);
  // If the current folder cannot be found, the case is treated the same as no link file.
  const auto file = error ? std::nullopt : find_link_file(here);
  if (!file) {
    return std::unexpected(
        "No project is linked to this folder; run `lockwell link PROJECT` here, or pass "
        "--project NAME.");
  }
  auto link = read_link(*file);
  if (!link) return std::unexpected(std::move(link.error()));
  // A link file made for another relay is refused rather than sending its id to this one.
  if (link->relay_url != config->relay_url) {
    return std::unexpected(file->string() + " links this folder to a project on " +
                           core::escape_for_display(link->relay_url) + ", but this machine uses " +
                           core::escape_for_display(config->relay_url) +
                           "; run `lockwell link PROJECT` here again.");
  }
  return ProjectChoice{link->project_id, link->project_name, ProjectChoice::Source::kLinkFile,
                       *file};
}

std::string explain_project_failure(const ProjectChoice& choice, std::string error) {
  // Names given by option or environment were already checked against the list, so only link-file
  // choices are looked up again.
  if (choice.source != ProjectChoice::Source::kLinkFile) return error;
  auto list = commands::list_projects();
  if (!list) return error;
  // If the project is still in the list, the command failed for another reason and the original
  // error stands.
  if (pick_project(*list, choice.id)) return error;
  return choice.link_file.string() + " links this folder to " + choice.label() +
         ", which is not one of your projects any more; run `lockwell link PROJECT` or "
         "`lockwell unlink` here.";
}

}  // namespace lockwell::cli
