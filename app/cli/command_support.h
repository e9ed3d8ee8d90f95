#pragma once

#include <CLI/CLI.hpp>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/project_choice.h"

namespace lockwell::cli {

// Pieces every human subcommand shares. Main thread only.

// Adds "Examples:" and one indented line per example to the subcommand's --help.
void add_examples(CLI::App* command, std::initializer_list<std::string_view> examples);

// --project NAME|ID on a subcommand that works on one project.
class ProjectOption {
 public:
  explicit ProjectOption(CLI::App* command);
  // The chosen project (option, LOCKWELL_PROJECT, link file), as choose_project.
  [[nodiscard]] std::expected<ProjectChoice, std::string> choose() const;
  // The --project value when given, else LOCKWELL_PROJECT when set and not empty, else nullopt.
  [[nodiscard]] std::optional<std::string> given() const;

 private:
  std::shared_ptr<std::string> value_ = std::make_shared<std::string>();
  CLI::Option* option_ = nullptr;
};

// --json on a listing subcommand; *flag is true when given.
void add_json_flag(CLI::App* command, bool& flag);

// Pretty JSON and a line feed on stdout; kFailed when stdout cannot be written.
[[nodiscard]] int print_json(const nlohmann::ordered_json& value);
// Text on stdout; kOk, or kFailed when stdout cannot be written.
[[nodiscard]] int print(std::string_view text);

// Rows as aligned columns; the first row is the heading (bold on a terminal). Cells hold names
// from others, so each is shown escaped (core::escape_for_display); callers pass no secrets.
[[nodiscard]] std::string table(const std::vector<std::vector<std::string>>& cells);

}  // namespace lockwell::cli
