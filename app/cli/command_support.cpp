/*
 * Shared subcommand helpers: help-footer examples, the --project option, the --json flag, stdout
 * printing, and aligned tables. ProjectOption's string is filled by CLI11 during parse, so
 * choose() and given() only mean something once parsing has run. Both pass a project on only when
 * the option was actually given. The print helpers turn a failed stdout write into kFailed, so a
 * subcommand can return their result as its exit code.
 */
#include "app/cli/command_support.h"

#include <algorithm>

#include "app/cli/terminal.h"
#include "core/text.h"

namespace lockwell::cli {

// footer() replaces whatever footer the subcommand had, so a second call drops the first set of
// examples.
void add_examples(CLI::App* command, std::initializer_list<std::string_view> examples) {
  std::string footer = "\nExamples:\n";
  for (std::string_view example : examples) footer.append("  ").append(example).append("\n");
  command->footer(footer);
}

// value_ is declared before option_, so its default initializer has made the string by the time
// CLI11 binds *value_ here.
ProjectOption::ProjectOption(CLI::App* command)
    : option_(command->add_option("-p,--project", *value_,
                                  "Project name or id (default: LOCKWELL_PROJECT, then the "
                                  "folder's link)")) {}

std::expected<ProjectChoice, std::string> ProjectOption::choose() const {
  std::optional<std::string> given;
  // count() tells a given option from an absent one, so even an explicitly empty --project value
  // is passed on as a choice.
  if (option_->count() > 0) given = *value_;
  return choose_project(given);
}

std::optional<std::string> ProjectOption::given() const {
  std::optional<std::string> option;
  if (option_->count() > 0) option = *value_;
  auto named = project_named(option);
  if (!named) return std::nullopt;
  return std::move(named->text);
}

void add_json_flag(CLI::App* command, bool& flag) {
  command->add_flag("--json", flag, "Print JSON for scripts");
}

int print_json(const nlohmann::ordered_json& value) {
  // Indent two spaces, non-ASCII kept as is, and invalid UTF-8 replaced instead of throwing, so a
  // malformed name cannot abort the dump.
  return print(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

int print(std::string_view text) { return write_stdout(text) ? kOk : kFailed; }

std::string table(const std::vector<std::vector<std::string>>& cells) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : cells) {
    rows.emplace_back();
    for (const std::string& cell : row) rows.back().push_back(core::escape_for_display(cell));
  }
  // Widths are byte counts of the escaped cells, grown to the longest row; shorter rows simply end
  // early.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (std::size_t i = 0; i < rows[r].size(); ++i) {
      std::string cell = rows[r][i];
      // Every cell but the row's last is padded to its column width plus two spaces. Example: rows
      // {"name","id"} and {"api","7"} give widths 4 and 2, so the lines are "name  id" and "api
      // 7", with no trailing spaces.
      if (i + 1 < rows[r].size()) cell.resize(widths[i] + 2, ' ');
      line += cell;
    }
    out += (r == 0 ? bold(line) : line) + "\n";
  }
  return out;
}

}  // namespace lockwell::cli
