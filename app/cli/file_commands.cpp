// pull, import, export: a whole project to and from files.
#include <iostream>
#include <memory>
#include <string>

#include "app/cli/command_support.h"
#include "app/cli/project_values.h"
#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/cli/value_formats.h"
#include "app/commands/env_import_export.h"
#include "core/text.h"

namespace lockwell::cli {
namespace {

// output_option is kept so run_pull can tell -o given from -o omitted. project is a pointer
// because a ProjectOption can only be made once its subcommand exists.
struct PullOptions {
  std::unique_ptr<ProjectOption> project;
  std::string format = "env";
  std::string output;
  CLI::Option* output_option = nullptr;
  CacheFlags cache;
};

int run_pull(const PullOptions& options) {
  // A format parse error is treated as a command-line mistake, exit kUsage, not a failure.
  auto format = parse_format(options.format);
  if (!format) {
    std::cerr << format.error() << '\n';
    return kUsage;
  }
  // The list is read honouring --offline and the other cache flags, then opened with the config
  // the read returned.
  auto read = read_value_list(*options.project, options.cache.mode());
  if (!read) return fail(read.error());
  auto values = commands::open_value_list(read->config, read->list);
  if (!values) return fail(values.error());
  const FormattedValues formatted = format_values(values->values, *format);
  // Warnings for values the format could not hold go to stderr before any output is written.
  for (const std::string& sentence : formatted.skipped) warn(sentence);
  if (options.output_option->count() == 0) {
    return write_stdout(formatted.text.view()) ? kOk : kFailed;
  }
  if (auto written = write_output_file(options.output, formatted.text.view()); !written) {
    return fail(written.error());
  }
  // The confirmation appears only when stderr is a terminal, so scripted pulls stay silent.
  if (stderr_is_terminal()) {
    std::cerr << "Wrote " << formatted.written << (formatted.written == 1 ? " value" : " values")
              << " of " << read->choice.label() << " to " << options.output
              << " (readable only by you).\n";
  }
  return kOk;
}

struct FileOptions {
  std::unique_ptr<ProjectOption> project;
  std::string path;
};

int run_import(const FileOptions& options) {
  auto choice = options.project->choose();
  if (!choice) return fail(choice.error());
  auto imported = commands::import_env(choice->id, options.path);
  if (!imported) return fail(explain_project_failure(*choice, std::move(imported.error())));
  // value() gives 0 when the result has no "imported" key.
  const auto count = imported->value("imported", 0);
  for (const auto& line : (*imported)["skipped"]) {
    warn("line " + std::to_string(line.value("line", 0)) + " of " + options.path +
         " was not imported: " + line.value("reason", "") + ".");
  }
  for (const auto& duplicate : (*imported)["duplicates"]) {
    std::string lines;
    const auto& at = duplicate["lines"];
    for (std::size_t i = 0; i < at.size(); ++i) {
      // Line numbers are joined as an English list: [4,8] gives "4 and 8"; [3,7,9] gives ", " at
      // i=1 and " and " at i=2, so "3, 7 and 9".
      lines += (i == 0 ? "" : i + 1 == at.size() ? " and " : ", ") + at[i].dump();
    }
    // The name comes from the file, so it is escaped before it is shown.
    warn(core::escape_for_display(duplicate.value("name", "")) + " is given on lines " + lines +
         "; the last value was stored.");
  }
  return print("Imported " + std::to_string(count) + (count == 1 ? " value" : " values") +
               " into " + choice->label() + ".\n");
}

int run_export(const FileOptions& options) {
  auto choice = options.project->choose();
  if (!choice) return fail(choice.error());
  auto exported = commands::export_env(choice->id, options.path);
  if (!exported) return fail(explain_project_failure(*choice, std::move(exported.error())));
  // Each value left out of the file is reported by escaped name with the reason the result gives.
  for (const auto& skipped : (*exported)["skipped"]) {
    warn("skipped " + core::escape_for_display(skipped.value("name", "")) + ": " +
         skipped.value("reason", "") + ".");
  }
  const auto count = exported->value("written", 0);
  return print("Wrote " + std::to_string(count) + (count == 1 ? " value" : " values") + " of " +
               choice->label() + " to " + options.path + " (readable only by you).\n");
}

}  // namespace

void add_file_commands(CLI::App& app, int& exit_code) {
  // The callback's copy of the shared_ptr keeps these options alive after this function returns,
  // as CLI11 writes into their fields.
  auto pull = std::make_shared<PullOptions>();
  CLI::App* pull_command = app.add_subcommand(
      "pull",
      "Print the project's values as a .env file, JSON or shell exports, or write them "
      "to a private file.");
  pull->project = std::make_unique<ProjectOption>(pull_command);
  pull_command->add_option("-f,--format", pull->format, "env (default), json or shell")
      ->check(CLI::IsMember({"env", "json", "shell"}));
  // The returned Option pointer is what run_pull uses to see whether -o was given.
  pull->output_option = pull_command->add_option(
      "-o,--output", pull->output, "Write to FILE (mode 600, replaced whole) instead of stdout");
  add_cache_flags(pull_command, pull->cache);
  add_examples(pull_command,
               {"lockwell pull -o .env", "lockwell pull --format json | jq .DATABASE_URL",
                "eval \"$(lockwell pull --format shell)\"", "lockwell pull --offline -o .env"});
  pull_command->callback([pull, &exit_code] { exit_code = run_pull(*pull); });

  auto import = std::make_shared<FileOptions>();
  CLI::App* import_command = app.add_subcommand(
      "import", "Encrypt every NAME=value line of a .env file into the project.");
  import->project = std::make_unique<ProjectOption>(import_command);
  import_command->add_option("file", import->path, ".env file to read")->required();
  add_examples(import_command,
               {"lockwell import .env", "lockwell import staging.env --project staging"});
  import_command->callback([import, &exit_code] { exit_code = run_import(*import); });

  auto export_options = std::make_shared<FileOptions>();
  CLI::App* export_command = app.add_subcommand(
      "export", "Write every value you can read to a .env file only you can read.");
  export_options->project = std::make_unique<ProjectOption>(export_command);
  export_command->add_option("file", export_options->path, ".env file to write")->required();
  add_examples(export_command, {"lockwell export backend.env"});
  export_command->callback(
      [export_options, &exit_code] { exit_code = run_export(*export_options); });
}

}  // namespace lockwell::cli
