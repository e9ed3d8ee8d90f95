#pragma once

#include <CLI/CLI.hpp>

namespace lockwell::cli {

// Each subcommand registers itself on the application; its callback stores the process's
// exit code in exit_code. A new subcommand is one function here and one line in cli.cpp.

// `lockwell call <command> ['<json arguments>']`: runs one command through the dispatcher;
// prints the compact JSON answer on stdout (exit 0) or the error text on stderr (exit 1).
void add_call(CLI::App& app, int& exit_code);

}  // namespace lockwell::cli
