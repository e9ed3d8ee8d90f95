// ls, get, set, rm: one project's values from the terminal.
#include <iostream>
#include <memory>
#include <string>

#include "app/cli/command_support.h"
#include "app/cli/project_values.h"
#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/commands/projects.h"
#include "app/commands/value_writes.h"
#include "core/text.h"

namespace lockwell::cli {
namespace {

using nlohmann::ordered_json;

// More than any value the relay accepts; stdin past this is refused rather than held.
constexpr std::size_t kMaxValueBytes = 1 << 20;

// Returns a field of a JSON object as text: a string as its contents and any other JSON value in
// its serialized form. It returns "" when item is not an object or lacks the key, so an odd entry
// in the relay's list still gives a row instead of throwing.
std::string text_of(const ordered_json& item, const char* key) {
  const auto it = item.is_object() ? item.find(key) : item.end();
  if (!item.is_object() || it == item.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Filled by the parser and read by run_ls from the subcommand's callback; cache carries the flags
// from add_cache_flags, turned into a mode for read_value_list.
struct LsOptions {
  std::unique_ptr<ProjectOption> project;
  CacheFlags cache;
  bool json = false;
};

// Lists names and update times only; no value is decrypted here. read_value_list resolves the
// project and gets its encrypted list, from the relay or the cache as the mode says. The header
// row counts as a row, so a size of 1 means the project has no values. The JSON form prints an
// empty array in that case instead of the sentence.
int run_ls(const LsOptions& options) {
  auto read = read_value_list(*options.project, options.cache.mode());
  if (!read) return fail(read.error());
  ordered_json names = ordered_json::array();
  std::vector<std::vector<std::string>> rows = {{"NAME", "UPDATED"}};
  for (const auto& item : read->list.keys) {
    // Indexing a const JSON object needs the key to exist, hence the contains check. A missing
    // field becomes null, shown as "-" in the table and as null in JSON.
    const ordered_json updated =
        item.is_object() && item.contains("updated_at") ? item["updated_at"] : ordered_json();
    names.push_back({{"name", text_of(item, "name")}, {"updated_at", updated}});
    rows.push_back({text_of(item, "name"), updated.is_null() ? "-" : text_of(item, "updated_at")});
  }
  if (options.json) return print_json(names);
  if (rows.size() == 1) return print(read->choice.label() + " has no values yet.\n");
  return print(table(rows));
}

struct GetOptions {
  std::unique_ptr<ProjectOption> project;
  CacheFlags cache;
  std::string name;
};

// Takes the first entry whose name matches exactly and moves it into a one-entry list, so
// open_value_list decrypts only that value; later entries with the same name are ignored.
int run_get(const GetOptions& options) {
  auto read = read_value_list(*options.project, options.cache.mode());
  if (!read) return fail(read.error());
  const std::string label = read->choice.label();
  // Only the value asked for is decrypted.
  commands::FetchedList one;
  one.keys = ordered_json::array();
  for (ordered_json& item : read->list.keys) {
    if (item.is_object() && text_of(item, "name") == options.name) {
      one.keys.push_back(std::move(item));
      break;
    }
  }
  // The name may hold control characters, so it is escaped before it goes into any sentence.
  const std::string shown = core::escape_for_display(options.name);
  if (one.keys.empty()) return fail(label + " has no value called " + shown + ".");
  auto values = commands::open_value_list(read->config, one);
  if (!values) return fail(values.error());
  const commands::FetchedValue& value = values->values.front();
  // The entry exists but nothing in it opens with this person's key, so the command fails with
  // advice instead of printing an empty value.
  if (!value.value) {
    return fail(shown + " in " + label +
                " was not encrypted to your key; ask a project member to share the project with "
                "you again.");
  }
  // The bytes go out unchanged, so `$(lockwell get NAME)` and redirects receive exactly the stored
  // value. A line feed is added only on a terminal. A failed write returns kFailed without
  // printing a sentence.
  if (!write_stdout(value.value->view())) return kFailed;
  if (stdout_is_terminal() && !write_stdout("\n")) return kFailed;
  return kOk;
}

struct SetOptions {
  std::unique_ptr<ProjectOption> project;
  std::string name;
  std::shared_ptr<std::string> value = std::make_shared<std::string>();
  CLI::Option* value_option = nullptr;
};

// The steps run in order. The name is checked first. A command-line value is copied into the
// wiping buffer, and its parsed string is wiped. The project is chosen, and only then is the value
// asked for, so a bad name or project never prompts. Without VALUE, a terminal gets a hidden
// one-line prompt. A pipe or file is read whole, line feeds included, up to kMaxValueBytes.
int run_set(SetOptions& options) {
  if (options.name.empty()) {
    std::cerr << "A value needs a name.\n";
    return kUsage;
  }
  // A name the relay would refuse is refused before the value is asked for.
  if (auto problem = commands::value_write_problem(options.name, "")) return fail(*problem);
  core::SecretString value;
  // count() tells whether VALUE was given at all, so an explicit empty string is taken as the
  // value and stdin is not read.
  if (options.value_option->count() > 0) {
    warn(
        "a value on the command line can be read by other users of this machine in the "
        "process list and stays in your shell history; leave it out to type it or pipe it in.");
    value = core::SecretString(*options.value);
    // Overwrites the string CLI11 parsed into once it has been copied, so that copy no longer
    // holds the plaintext.
    core::wipe(options.value->data(), options.value->size());
  }
  auto choice = options.project->choose();
  if (!choice) return fail(choice.error());
  if (options.value_option->count() == 0) {
    auto read = stdin_is_terminal()
                    ? read_hidden_line("Value for " + core::escape_for_display(options.name) +
                                       " (not shown): ")
                    : read_all_stdin(kMaxValueBytes);
    if (!read) return fail(read.error());
    value = std::move(*read);
  }
  auto stored = commands::set_key(choice->id, options.name, value);
  // Relay errors are turned into a sentence about the chosen project by explain_project_failure.
  if (!stored) return fail(explain_project_failure(*choice, std::move(stored.error())));
  return print("Set " + core::escape_for_display(options.name) + " in " + choice->label() + ".\n");
}

struct RmOptions {
  std::unique_ptr<ProjectOption> project;
  std::string name;
  bool yes = false;
};

// Without --yes, deleting needs a terminal to ask on. From a script, it stops with kUsage before a
// project is chosen or the relay is contacted. A "no" answer ends with kFailed and "Nothing was
// deleted."
int run_rm(const RmOptions& options) {
  if (!options.yes && !stdin_is_terminal()) {
    std::cerr << "Deleting " << core::escape_for_display(options.name)
              << " needs a confirmation; pass --yes.\n";
    return kUsage;
  }
  auto choice = options.project->choose();
  if (!choice) return fail(choice.error());
  if (!options.yes) {
    if (!confirm("Delete " + core::escape_for_display(options.name) + " from " + choice->label() +
                 "?")) {
      return fail("Nothing was deleted.");
    }
  }
  auto deleted = commands::delete_key(choice->id, options.name);
  if (!deleted) return fail(explain_project_failure(*choice, std::move(deleted.error())));
  return print("Deleted " + core::escape_for_display(options.name) + " from " + choice->label() +
               ".\n");
}

}  // namespace

// Each subcommand's options live in a shared_ptr captured by its callback, so they outlive this
// function while CLI11 parses into them. exit_code is captured by reference and must outlive the
// parsing too.
void add_value_commands(CLI::App& app, int& exit_code) {
  auto ls = std::make_shared<LsOptions>();
  CLI::App* ls_command = app.add_subcommand(
      "ls", "List the project's value names and when each changed (never the values).");
  ls->project = std::make_unique<ProjectOption>(ls_command);
  add_json_flag(ls_command, ls->json);
  add_cache_flags(ls_command, ls->cache);
  add_examples(ls_command,
               {"lockwell ls", "lockwell ls --project backend --json", "lockwell ls --offline"});
  ls_command->callback([ls, &exit_code] { exit_code = run_ls(*ls); });

  auto get = std::make_shared<GetOptions>();
  CLI::App* get_command = app.add_subcommand(
      "get", "Print one value, exactly its bytes (a line feed only on a terminal).");
  get->project = std::make_unique<ProjectOption>(get_command);
  get_command->add_option("name", get->name, "Value name")->required();
  add_cache_flags(get_command, get->cache);
  add_examples(get_command, {"lockwell get DATABASE_URL", "psql \"$(lockwell get DATABASE_URL)\"",
                             "lockwell get --offline API_KEY"});
  get_command->callback([get, &exit_code] { exit_code = run_get(*get); });

  auto set = std::make_shared<SetOptions>();
  CLI::App* set_command = app.add_subcommand(
      "set",
      "Encrypt a value for every project member and store it. Without VALUE it is read "
      "from stdin (not echoed on a terminal).");
  set->project = std::make_unique<ProjectOption>(set_command);
  set_command->add_option("name", set->name, "Value name")->required();
  // The Option pointer is kept so run_set can tell an absent VALUE from a given one through
  // count().
  set->value_option = set_command->add_option(
      "value", *set->value, "The value (visible to other users in the process list; prefer stdin)");
  add_examples(set_command, {"lockwell set API_KEY                 # type it, nothing is shown",
                             "lockwell set TLS_KEY < server.key     # exactly the file's bytes",
                             "printf %s \"$TOKEN\" | lockwell set TOKEN"});
  set_command->callback([set, &exit_code] { exit_code = run_set(*set); });

  auto rm = std::make_shared<RmOptions>();
  CLI::App* rm_command = app.add_subcommand("rm", "Delete one value (asks first on a terminal).");
  rm->project = std::make_unique<ProjectOption>(rm_command);
  rm_command->add_option("name", rm->name, "Value name")->required();
  rm_command->add_flag("-y,--yes", rm->yes,
                       "Delete without asking (needed when not on a terminal)");
  add_examples(rm_command, {"lockwell rm OLD_TOKEN", "lockwell rm OLD_TOKEN --yes"});
  rm_command->callback([rm, &exit_code] { exit_code = run_rm(*rm); });
}

}  // namespace lockwell::cli
