// `lockwell run`: a command with the project's values in its environment.
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/cli/child_process.h"
#include "app/cli/command_support.h"
#include "app/cli/env_mount.h"
#include "app/cli/project_link.h"
#include "app/cli/project_values.h"
#include "app/cli/run_environment.h"
#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/commands/fetch_values.h"

// The child's environment starts from exactly this process's inherited variables, read through
// environ.
extern char** environ;

namespace lockwell::cli {
namespace {

// Filled by the parser and read by the callback; add_run keeps it in a shared_ptr that the
// callback captures, so it outlives add_run.
struct RunOptions {
  std::unique_ptr<ProjectOption> project;
  std::string mount;
  bool mask = false;
  bool preserve_env = false;
  std::vector<std::string> allow_env;
  CacheFlags cache;
  std::vector<std::string> command;
};

// The names of code-running variables the person allows: --allow-env, and "allow_env" of the
// folder's link file when it links the project being run (the file is as trusted as the
// repository it is committed to, whose code the command runs anyway).
std::set<std::string, std::less<>> allowed_names(const RunOptions& options,
                                                 const ProjectChoice& choice) {
  // The --allow-env names come first; the link file can only add names, never take one away.
  std::set<std::string, std::less<>> allowed(options.allow_env.begin(), options.allow_env.end());
  std::error_code error;
  const auto here = std::filesystem::current_path(error);
  // When the working folder cannot be found, only --allow-env applies.
  const auto file = error ? std::nullopt : find_link_file(here);
  if (!file) return allowed;
  // A link file for another project, or one that cannot be read, adds nothing and is not reported,
  // so a folder's allow list never applies to a different project chosen with --project.
  if (auto link = read_link(*file); link && link->project_id == choice.id) {
    allowed.insert(link->allow_env.begin(), link->allow_env.end());
  }
  return allowed;
}

int run_with_values(const RunOptions& options) {
  auto read = read_value_list(*options.project, options.cache.mode());
  if (!read) return fail(read.error());
  auto fetched = commands::open_value_list(read->config, read->list);
  if (!fetched) return fail(fetched.error());

  // Choosing before the mount text is built means the .env and the environment draw on the same
  // usable values.
  ChildValues values = choose_values(fetched->values, allowed_names(options, read->choice));
  core::SecretString mounted;
  // env_text adds its warnings to values.warnings, so the loop below prints every warning
  // together, before the child starts.
  if (!options.mount.empty()) mounted = env_text(values, values.warnings);
  for (const std::string& warning : values.warnings) std::cerr << "lockwell: " << warning << '\n';

  std::vector<std::string_view> inherited;
  for (char** entry = environ; entry && *entry; ++entry) inherited.emplace_back(*entry);
  const std::vector<core::SecretString> environment =
      child_environment(inherited, values, options.preserve_env);

  ChildSpec spec;
  spec.argv = options.command;
  // spec.env holds pointers into environment, which stays alive until run_child returns.
  for (const core::SecretString& entry : environment) spec.env.push_back(entry.c_str());
  spec.mask = options.mask;
  if (options.mask) {
    // Masking covers every value that opened, including those skipped or withheld from the
    // environment.
    for (const commands::FetchedValue& value : fetched->values) {
      if (value.value) spec.mask_secrets.push_back(value.value->view());
    }
  }

  std::unique_ptr<EnvMount> mount;
  if (!options.mount.empty()) {
    // The mount is opened last, after all reading and choosing, and takes ownership of the .env
    // text.
    auto opened = EnvMount::open(options.mount, std::move(mounted));
    if (!opened) return fail(opened.error());
    mount = std::move(*opened);
  }
  return run_child(spec);  // the mount, then the values, are released after the child ends
}

}  // namespace

void add_run(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* sub =
      app.add_subcommand("run", "Run a command with the project's values in its environment");
  add_examples(
      sub,
      {"lockwell run -- npm test", "lockwell run --project api --mask -- ./deploy.sh production",
       "lockwell run --mount .env -- docker compose up", "lockwell run --offline -- make test"});
  sub->footer(sub->get_footer() +
              "\nExit status: the command's own; 128+N when signal N ended it; 127 when the "
              "command is not found, 126 when it cannot be run; 1 when the values cannot be had.");
  options->project = std::make_unique<ProjectOption>(sub);
  sub->add_option("--mount", options->mount,
                  "Also serve the values as a .env through a named pipe at this path (mode 600), "
                  "removed when the command ends");
  sub->add_flag("--mask", options->mask,
                "Replace every value of 4 or more bytes in the command's stdout and stderr with "
                "<concealed by lockwell>");
  sub->add_flag("--preserve-env", options->preserve_env,
                "Keep inherited variables that a value of the same name would replace");
  // take_all keeps every repeated --allow-env; expected(1) without extra args makes each
  // occurrence take one name, so the words after it are not swallowed.
  sub->add_option("--allow-env", options->allow_env,
                  "Let a value set this variable although it makes programs load or run code "
                  "(LD_PRELOAD, NODE_OPTIONS, ...); repeat for each name")
      ->take_all()
      ->expected(1)
      ->allow_extra_args(false);
  add_cache_flags(sub, options->cache);
  // Required, so `lockwell run` without a command is rejected by the parser.
  sub->add_option("command", options->command, "The command and its arguments, after --")
      ->required();
  // Stores run_with_values's status in the caller's exit_code, which is captured by reference.
  sub->callback([options, &exit_code] { exit_code = run_with_values(*options); });
}

}  // namespace lockwell::cli
