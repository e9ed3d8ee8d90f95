#pragma once

// Runs the real `lockwell` binary for the command-line suites: with a pipe or a pseudo-terminal
// as its standard input, in a chosen folder and environment. Test code only; one test thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lockwell::test {

// The lockwell binary of this build (LOCKWELL_BIN overrides).
[[nodiscard]] std::string lockwell_binary();

struct CliOutcome {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

struct CliRun {
  std::vector<std::string> args;
  // A variable to its value, or to nullopt to unset it; the rest is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;          // written to stdin, which is then closed
  std::filesystem::path cwd;  // empty: inherited
};

// stdout and stderr captured separately; neither is a terminal.
[[nodiscard]] CliOutcome run_lockwell(const CliRun& run);

// stdin, stdout and stderr are one pseudo-terminal. Once the output holds prompt (when not
// empty), input is typed. out is everything the terminal showed (err stays empty).
[[nodiscard]] CliOutcome run_lockwell_on_terminal(const CliRun& run, const std::string& prompt);

}  // namespace lockwell::test
