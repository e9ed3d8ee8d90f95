#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace lockwell::commands {

// Creates or replaces the regular file at path with text, readable and writable by its owner
// only (permission bits 600). The file is made private before any byte of text reaches it: a
// new file is created with 600, an existing one has its bits changed on the open descriptor
// before it is truncated. A symbolic link at the final path component is refused, never
// followed. Fails with one sentence for people:
//   "Could not write {path}: {error}" (open, truncate, write or close failed; nothing is removed,
//     a partly written file keeps what was written);
//   "Could not make {path} private ({error}). It was removed rather than left readable by other
//     users on this Mac.";
//   "Could not verify permissions on {path} ({error}); it was removed.";
//   "{path} ended up with mode {mode} instead of 600, so it was removed. Your values were not
//     left readable by other users."
// In the last three cases the file is deleted (a failed deletion is ignored) and nothing of
// text has been written. Blocks the calling thread for the file system.
[[nodiscard]] std::expected<void, std::string> write_private(const std::string& path,
                                                             std::string_view text);

// The two calls whose failures a real file system cannot be made to produce on demand; tests
// replace them to reach the removal paths.
struct PrivateFileOps {
  int (*change_mode)(int fd, mode_t mode) = ::fchmod;
  int (*stat_of)(int fd, struct stat* out) = ::fstat;
};
[[nodiscard]] std::expected<void, std::string> write_private(const std::string& path,
                                                             std::string_view text,
                                                             const PrivateFileOps& ops);

}  // namespace lockwell::commands
