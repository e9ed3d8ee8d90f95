#include "app/cli/cli.h"

#include <exception>
#include <iostream>

#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/commands/keychain_access.h"

namespace lockwell::cli {
namespace {

// Every subcommand group, in the order --help lists them.
constexpr AddCommandGroup kCommandGroups[] = {
    add_account_commands, add_project_commands,    add_value_commands, add_file_commands, add_run,
    add_member_commands,  add_completion_commands, add_call,           add_serve,
};

}  // namespace

int run(int argc, const char* const* argv) {
  // Before anything can start a thread or a child: the key and token given in the environment
  // move into wiping memory and out of what child processes inherit.
  commands::take_environment_credentials();
  CLI::App app(
      "Lockwell keeps a team's environment variables end-to-end encrypted.\n"
      "Without a command it opens the window.",
      "lockwell");
  app.require_subcommand(0, 1);
  app.footer(
      "\nRun `lockwell COMMAND --help` for a command's options and examples.\n"
      "Exit status: 0 success, 1 failure (explained on stderr), 2 a wrong command line.");
  int exit_code = kOk;
  for (AddCommandGroup add : kCommandGroups) add(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << e.what() << "\nRun `lockwell --help` for usage.\n";
    return kUsage;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (app.get_subcommands().empty()) return start_app(argc, argv);
  return exit_code;
}

}  // namespace lockwell::cli
