#include "app/update/restart.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace lockwell::update {
namespace {

std::atomic<bool> restart_pending{false};

}  // namespace

void request_restart() { restart_pending.store(true); }

bool restart_requested() { return restart_pending.load(); }

std::filesystem::path installed_executable() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<std::string> current_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string restart(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  const std::string fallback_name = executable.string();
  if (arguments.empty()) argv.push_back(const_cast<char*>(fallback_name.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return "could not restart the application: " + std::generic_category().message(errno);
}

std::string restart_now() { return restart(installed_executable(), current_arguments()); }

}  // namespace lockwell::update
