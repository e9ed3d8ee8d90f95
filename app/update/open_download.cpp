#include "app/update/open_download.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace lockwell::update {

std::expected<nlohmann::ordered_json, std::string> open_download(std::string_view url) {
  if (!url.starts_with("https://")) {
    return std::unexpected("refusing to open a download link that is not https");
  }
  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  if (const int error = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
      error != 0) {
    return std::unexpected("could not open the browser: " + std::generic_category().message(error));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return nlohmann::ordered_json{{"opened", std::string(url)}};
}

}  // namespace lockwell::update
