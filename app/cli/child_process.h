#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lockwell::cli {

// What `lockwell run` starts and how: argv[0] is looked up in PATH like a shell does; env is
// the child's whole environment as NAME=value texts (they may hold secrets: the caller owns
// and wipes them). With mask_secrets non-empty, the child's stdout and stderr go through pipes
// and an OutputMask each; otherwise the child shares this process's descriptors and terminal
// untouched.
struct ChildSpec {
  std::vector<std::string> argv;
  std::vector<const char*> env;  // NAME=value texts, not null-terminated here
  std::vector<std::string_view> mask_secrets;
  bool mask = false;
};

// Runs the child to its end and returns the exit status for this process: the child's own,
// 128+N when signal N ended it, 127 when argv[0] is not found and 126 when it cannot be run
// (then one sentence on stderr). SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGUSR2 sent to
// this process are passed on to the child, except those the terminal already sent to the
// whole foreground process group (the child got its own). The child starts with default
// signal handling and this process's signal mask. Blocks the calling thread; call it from the
// main thread with no other thread that could take these signals.
[[nodiscard]] int run_child(const ChildSpec& spec);

}  // namespace lockwell::cli
