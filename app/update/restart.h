#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace lockwell::update {

// Restarting happens in two steps because the process must not end before the page has its
// reply: the restart_app command only calls request_restart(); whoever delivers replies (the
// window) checks restart_requested() after delivering one and then calls restart_now().
// Both flags are process-wide and safe to use from any thread.
void request_restart();
[[nodiscard]] bool restart_requested();

// The installed executable of the running process. After an update was renamed over it, the
// kernel reports the old file as "{path} (deleted)"; the path is still where the new one is.
[[nodiscard]] std::filesystem::path installed_executable();

// The running process's arguments, program name first (from /proc/self/cmdline).
[[nodiscard]] std::vector<std::string> current_arguments();

// Replaces the running process with `executable`, given `arguments` (program name first) and
// the current environment. The new process inherits standard input, output and error and the
// descriptors in `keep`, nothing else: every other descriptor is made close-on-exec first,
// whoever opened it. Returns only when that fails, with the operating system's text.
[[nodiscard]] std::string restart(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments,
                                  std::span<const int> keep = {});

// restart(installed_executable(), current_arguments(), keep).
[[nodiscard]] std::string restart_now(std::span<const int> keep = {});

}  // namespace lockwell::update
