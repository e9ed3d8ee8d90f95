#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli/project_choice.h"

namespace lockwell::cli {

// One project's values, decrypted on this machine for a command that prints or passes them on.
// The decrypted texts are overwritten with zeros when this object is released. Owned by one
// thread.
class ProjectValues {
 public:
  struct Value {
    std::string_view name;
    std::optional<std::string_view> text;  // nullopt: not encrypted to this machine's key
    const nlohmann::ordered_json* updated_at;
  };

  // entries: project_detail's "keys" list ({"name", "updated_at", "value", "readable"}).
  explicit ProjectValues(nlohmann::ordered_json entries);
  ~ProjectValues();
  ProjectValues(ProjectValues&&) = default;
  ProjectValues& operator=(ProjectValues&&) = delete;
  ProjectValues(const ProjectValues&) = delete;
  ProjectValues& operator=(const ProjectValues&) = delete;

  // In the relay's order. Views into this object.
  [[nodiscard]] const std::vector<Value>& values() const { return values_; }
  // The value called name, or nullptr.
  [[nodiscard]] const Value* find(std::string_view name) const;

 private:
  nlohmann::ordered_json entries_;
  std::vector<Value> values_;
};

// The project's stored values as the relay lists them: {"keys": [{name, ciphertext,
// updated_at}], "encryption_version"}; nothing is decrypted. One relay read; failures are the
// explained relay sentences (explain_project_failure for a linked folder).
// Every command that reads a project's values comes through here.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> fetch_key_list(
    const ProjectChoice& choice);

// Every value of the chosen project, decrypted with this machine's key (fetch_key_list, then
// the identity cache's texts on failure). Values not encrypted to this key have no text.
[[nodiscard]] std::expected<ProjectValues, std::string> load_values(const ProjectChoice& choice);

// The project record ({"project", "members"}) for the membership commands. One relay read,
// explained on failure.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_project(
    const ProjectChoice& choice);

}  // namespace lockwell::cli
