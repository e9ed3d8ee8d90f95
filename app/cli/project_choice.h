#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace lockwell::cli {

// Which project a command works on. In order: the --project option, then LOCKWELL_PROJECT,
// then the nearest `.lockwell.json` at or above the current folder. A name or id given by hand
// is looked up in the person's project list (one relay request); a link file's id is used as it
// stands, so the common case costs nothing extra.
struct ProjectChoice {
  enum class Source { kOption, kEnvironment, kLinkFile };
  std::string id;
  std::string name;  // may be empty for a link file that does not name its project
  Source source = Source::kOption;
  std::filesystem::path link_file;  // set for kLinkFile

  // "backend" or, without a name, the id; as it may be shown (core::escape_for_display), since
  // the name is whatever a teammate or a committed link file says.
  [[nodiscard]] std::string label() const {
    return core::escape_for_display(name.empty() ? id : name);
  }
};

// A project named by hand, and where the name came from (kOption or kEnvironment).
struct NamedProject {
  std::string text;
  ProjectChoice::Source source = ProjectChoice::Source::kOption;
};

// option is the --project value when given. The option when given, else LOCKWELL_PROJECT when
// set and not empty, else nullopt (the folder's link file decides).
[[nodiscard]] std::optional<NamedProject> project_named(const std::optional<std::string>& option);

// option is the --project value when given. Fails with one sentence: not set up; no project
// for this folder; an unknown or ambiguous name (listing the candidates); a malformed link file;
// a link file made for another relay; the relay's explained failure to list projects.
[[nodiscard]] std::expected<ProjectChoice, std::string> choose_project(
    const std::optional<std::string>& option);

// Picks the project that text names from a project list reply ({"projects": [{id, name}]}):
// an exact id first, then an exact name, then a name ignoring ASCII case. Fails with
// "You have no project called {text}. Your projects: {names}." (or "... You have no projects
// yet.") and "More than one of your projects is called {text}: {name} ({id}), ... Use the id."
[[nodiscard]] std::expected<ProjectChoice, std::string> pick_project(
    const nlohmann::ordered_json& list, std::string_view text);

// A command on choice failed with error. For a linked folder whose project is no longer in the
// person's list, the one sentence that says so; otherwise error unchanged.
[[nodiscard]] std::string explain_project_failure(const ProjectChoice& choice, std::string error);

}  // namespace lockwell::cli
