#include "app/update/open_download.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace lockwell::update {
namespace {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSettings {
  SpawnSettings() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

}  // namespace

std::expected<nlohmann::ordered_json, std::string> open_download(std::string_view url) {
  if (!url.starts_with("https://")) {
    return std::unexpected("refusing to open a download link that is not https");
  }
  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};

  SpawnSettings settings;
  // The opener (and the browser it may run in the foreground) gets standard input, output and
  // error only, whatever another thread opened without close-on-exec: never the page's
  // connection or a file of ours. In a session of its own, a Ctrl+C meant for `lockwell serve`
  // does not close the user's browser, and our stop signals are not blocked in it.
  ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&settings.attributes, &none);
  ::posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

  pid_t child = 0;
  if (const int error = ::posix_spawnp(&child, program.c_str(), &settings.actions,
                                       &settings.attributes, argv, environ);
      error != 0) {
    return std::unexpected("could not open the browser: " + std::generic_category().message(error));
  }
  // Some openers run the browser in the foreground; nobody waits for that but this thread, which
  // only reaps the child so that it does not linger as a zombie.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return nlohmann::ordered_json{{"opened", std::string(url)}};
}

}  // namespace lockwell::update
