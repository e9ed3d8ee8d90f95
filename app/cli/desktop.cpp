#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/config/atomic_file.h"

namespace lockwell::cli {

// The window is a separate program so that this one, which every script and shell prompt
// starts, links no GUI library: it is found beside this executable (the build folder and an
// installed bin/ look alike) and replaces this process, keeping its id and arguments.
int start_app(int argc, const char* const* argv) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path desktop = self.parent_path() / "lockwell-desktop";
  if (error || ::access(desktop.c_str(), X_OK) != 0) {
    return fail(
        "This installation of lockwell has no desktop window (lockwell-desktop is missing "
        "beside it); run `lockwell serve` to use the app in a browser.");
  }
  std::vector<char*> arguments;
  std::string program = desktop.string();
  arguments.push_back(program.data());
  for (int i = 1; i < argc; ++i) arguments.push_back(const_cast<char*>(argv[i]));
  arguments.push_back(nullptr);
  ::execv(program.c_str(), arguments.data());
  return fail("Could not start " + program + ": " + config::os_error_text(errno));
}

}  // namespace lockwell::cli
