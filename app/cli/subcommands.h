#pragma once

#include <CLI/CLI.hpp>

namespace lockwell::cli {

// Each subcommand registers itself on the application; its callback stores the process's
// exit code in exit_code. A new subcommand is one function here and one line in cli.cpp.

// `lockwell call <command> ['<json arguments>']`: runs one command through the dispatcher;
// prints the compact JSON answer on stdout (exit 0) or the error text on stderr (exit 1).
void add_call(CLI::App& app, int& exit_code);

// `lockwell serve [--port N]`: the page and its commands for a browser on 127.0.0.1; prints
// the URL (with the access token in its fragment) as the first line on stdout.
void add_serve(CLI::App& app, int& exit_code);

// `lockwell` without a subcommand: the desktop application. Returns the exit code.
[[nodiscard]] int start_app();

}  // namespace lockwell::cli
