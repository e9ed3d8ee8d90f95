#pragma once

namespace lockwell::cli {

// The command line of the `lockwell` binary: parses argv, runs the chosen subcommand and
// returns the process exit code. Runs on the calling (main) thread.
[[nodiscard]] int run(int argc, const char* const* argv);

}  // namespace lockwell::cli
