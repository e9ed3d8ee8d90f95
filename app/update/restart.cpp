/*
 * Restarts the process in place. request_restart and restart_requested share one process-wide
 * atomic flag, and restart_now rebuilds the current command line from /proc and execs the
 * installed executable. Before execv, close_on_exec_except marks every descriptor from 3 up
 * close-on-exec except the kept ones, so the new image inherits only those and the standard
 * streams. Only a failed exec returns, carrying the errno text.
 */
#include "app/update/restart.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/unique_fd.h"

namespace lockwell::update {
namespace {

std::atomic<bool> restart_pending{false};

// Marks every descriptor from 3 up close-on-exec except those in keep, which lose the mark.
void close_on_exec_except(std::span<const int> keep) {
  std::vector<int> kept(keep.begin(), keep.end());
  // Sorting lets the loop mark the gaps between kept descriptors as ranges. Example, keep {7, 5}:
  // 3–4 are marked, 5 is cleared, 6 is marked, 7 is cleared, and 8 upward are marked. A duplicate
  // 5 only clears its flag a second time.
  std::ranges::sort(kept);
  unsigned first = 3;
  for (const int fd : kept) {
    // Negative values and standard descriptors 0–2 are skipped, so the standard streams are never
    // marked.
    if (fd < 3) continue;
    // Adjacent kept descriptors such as 5 and 6 leave no gap, so no range call is made between
    // them.
    if (static_cast<unsigned>(fd) > first) {
      ::close_range(first, static_cast<unsigned>(fd) - 1, CLOSE_RANGE_CLOEXEC);
    }
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    first = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(first, ~0u, CLOSE_RANGE_CLOEXEC);
}

}  // namespace

void request_restart() { restart_pending.store(true); }

bool restart_requested() { return restart_pending.load(); }

std::filesystem::path installed_executable() {
  std::error_code error;
  // On a read error, path is empty.
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<std::string> current_arguments() {
  std::string all;
  if (const core::UniqueFd file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
      file.get() >= 0) {
    char buffer[4096];
    // Reads until end of file and retries reads that a signal interrupted. A failed open leaves
    // the list empty.
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // Each argument ends with a NUL, so stepping past the last one ends the loop without adding an
  // empty argument. "a\0\0b\0" gives "a", "" and "b".
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string restart(const std::filesystem::path& executable,
                    const std::vector<std::string>& arguments, std::span<const int> keep) {
  std::vector<char*> argv;
  const std::string fallback_name = executable.string();
  // execv needs an argv[0], so the executable's path is used as the program name when no arguments
  // are given. fallback_name lives until execv runs.
  if (arguments.empty()) argv.push_back(const_cast<char*>(fallback_name.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Close-on-exec only takes effect when the exec succeeds; if execv fails, the descriptors stay
  // open in this process with the flag set.
  close_on_exec_except(keep);
  ::execv(executable.c_str(), argv.data());
  // errno is read straight after execv returns, before anything else can change it.
  return "could not restart the application: " + std::generic_category().message(errno);
}

std::string restart_now(std::span<const int> keep) {
  return restart(installed_executable(), current_arguments(), keep);
}

}  // namespace lockwell::update
