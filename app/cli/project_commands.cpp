// projects, link, unlink: which projects the person has, and which one belongs to a folder.
#include <filesystem>
#include <memory>
#include <string>

#include "app/cli/command_support.h"
#include "app/cli/name_cache.h"
#include "app/cli/project_link.h"
#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/commands/account_opening.h"
#include "app/commands/projects.h"
#include "core/text.h"

namespace lockwell::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Missing or null fields show "-", strings show as they are, and any other JSON is dumped, so a
// member_count of 3 prints "3".
std::string cell(const ordered_json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

int run_projects(bool json) {
  auto config = commands::require_config();
  if (!config) return fail(config.error());
  auto list = commands::list_projects();
  if (!list) return fail(list.error());
  // The names cache is refreshed before printing, for the JSON output too.
  remember_projects(*config, *list);
  if (json) return print_json(*list);
  const auto projects = list->find("projects");
  if (projects == list->end() || !projects->is_array() || projects->empty()) {
    return print("You have no projects yet.\n");
  }
  std::vector<std::vector<std::string>> rows = {{"NAME", "ID", "MEMBERS", "VALUES"}};
  for (const auto& item : *projects) {
    // Entries that are not objects are skipped, since cell looks up keys directly.
    if (!item.is_object()) continue;
    rows.push_back({cell(item, "name"), cell(item, "id"), cell(item, "member_count"),
                    cell(item, "value_count")});
  }
  return print(table(rows));
}

int run_link(const std::string& project) {
  auto config = commands::require_config();
  if (!config) return fail(config.error());
  // Passing the name always takes choose_project's option branch, so link looks it up in the
  // project list and never reads an existing link file.
  auto choice = choose_project(project);
  if (!choice) return fail(choice.error());
  std::error_code error;
  const fs::path here = fs::current_path(error);
  if (error) return fail("Could not find the current folder: " + error.message());
  // Variables allowed in this folder stay allowed when it is linked again.
  std::vector<std::string> allow_env;
  // Only a link file in this exact folder is read, not one in a parent; if it is missing or
  // unreadable, allow_env starts empty.
  if (auto old = read_link(here / kLinkFileName)) allow_env = std::move(old->allow_env);
  auto written =
      write_link(here, {choice->id, choice->name, config->relay_url, std::move(allow_env)});
  if (!written) return fail(written.error());
  return print("Linked " + here.string() + " to " + choice->label() + " (" +
               core::escape_for_display(choice->id) + ").\n");
}

int run_unlink() {
  std::error_code error;
  const fs::path here = fs::current_path(error);
  // The nearest link file may sit in a parent folder, and that file is the one removed.
  const auto file = error ? std::nullopt : find_link_file(here);
  if (!file) return fail("No project is linked to this folder.");
  // A malformed file is removed all the same: unlinking is how people get rid of it.
  auto link = read_link(*file);
  // fs::remove returns false when the file is already gone, so the message can then show an empty
  // error.
  if (!fs::remove(*file, error) || error) {
    return fail("Could not remove " + file->string() + ": " + error.message());
  }
  // The project is named only when the file could be read; otherwise the message names just the
  // folder.
  const std::string what =
      link ? " from " + core::escape_for_display(link->project_name.empty() ? link->project_id
                                                                            : link->project_name)
           : "";
  return print("Unlinked " + file->parent_path().string() + what + ".\n");
}

}  // namespace

// Options live in shared_ptrs captured by each callback, so their storage outlives this function
// while the parser fills them.
void add_project_commands(CLI::App& app, int& exit_code) {
  auto projects_json = std::make_shared<bool>(false);
  CLI::App* projects = app.add_subcommand("projects", "List the projects you belong to.");
  add_json_flag(projects, *projects_json);
  add_examples(projects, {"lockwell projects", "lockwell projects --json"});
  projects->callback([projects_json, &exit_code] { exit_code = run_projects(*projects_json); });

  auto project = std::make_shared<std::string>();
  CLI::App* link = app.add_subcommand(
      "link", "Remember which project belongs to this folder (writes .lockwell.json here).");
  link->add_option("project", *project, "Project name or id")->required();
  add_examples(link, {"lockwell link backend",
                      "cd backend/src && lockwell ls   # found from any subfolder"});
  link->callback([project, &exit_code] { exit_code = run_link(*project); });

  CLI::App* unlink = app.add_subcommand(
      "unlink", "Forget this folder's project (removes the nearest .lockwell.json).");
  add_examples(unlink, {"lockwell unlink"});
  unlink->callback([&exit_code] { exit_code = run_unlink(); });
}

}  // namespace lockwell::cli
