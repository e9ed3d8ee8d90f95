#pragma once

#include <CLI/CLI.hpp>
#include <span>

namespace lockwell::cli {

// Each command group registers its subcommands on the application; a subcommand's callback
// stores the process's exit status in exit_code (0 success, 1 failure with one sentence on
// stderr, 2 a wrong command line). A new group is one file in app/cli/ with an add_* function
// declared here and one row in kCommandGroups (cli.cpp).
using AddCommandGroup = void (*)(CLI::App& app, int& exit_code);

// `lockwell call <command> ['<json arguments>' | -]`: runs one command through the dispatcher;
// prints the compact JSON answer on stdout (exit 0) or the error text on stderr (exit 1).
// "-", or no arguments while stdin is not a terminal, reads the JSON arguments from stdin (at
// most 4 MiB; blank input means no arguments), which keeps secrets out of the process list.
void add_call(CLI::App& app, int& exit_code);

// `lockwell serve [--port N]`: the page and its commands for a browser on 127.0.0.1; prints
// the URL (with the access token in its fragment) as the first line on stdout.
void add_serve(CLI::App& app, int& exit_code);

// setup, status, whoami.
void add_account_commands(CLI::App& app, int& exit_code);
// projects, link, unlink.
void add_project_commands(CLI::App& app, int& exit_code);
// ls, get, set, rm.
void add_value_commands(CLI::App& app, int& exit_code);
// pull, import, export.
void add_file_commands(CLI::App& app, int& exit_code);
// share, unshare, members.
void add_member_commands(CLI::App& app, int& exit_code);
// completion (and the hidden name lister the completion scripts call).
void add_completion_commands(CLI::App& app, int& exit_code);

// run: a command with the project's values in its environment.
void add_run(CLI::App& app, int& exit_code);

// `lockwell` without a subcommand: the desktop application, which lives in the separate
// lockwell-desktop program beside this one so that the command line never loads GTK or WebKit.
// Replaces this process with it; returns an exit status only when that fails.
[[nodiscard]] int start_app(int argc, const char* const* argv);

}  // namespace lockwell::cli
