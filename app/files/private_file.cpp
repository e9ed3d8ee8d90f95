#include "app/files/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/unique_fd.h"

namespace lockwell::commands {
namespace {

std::string system_text(int error) { return std::strerror(error); }

using Fd = core::UniqueFd;

std::string open_failure(const std::string& path, int error) {
  struct stat link {};
  if (error == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return "Could not write " + path + ": it is a symbolic link, which is not followed";
  }
  return "Could not write " + path + ": " + system_text(error);
}

}  // namespace

std::expected<void, std::string> write_private(const std::string& path, std::string_view text) {
  return write_private(path, text, PrivateFileOps{});
}

std::expected<void, std::string> write_private(const std::string& path, std::string_view text,
                                               const PrivateFileOps& ops) {
  const auto cannot_write = [&](int error) {
    return std::unexpected("Could not write " + path + ": " + system_text(error));
  };

  // No O_TRUNC here: the old contents may only go once the file is private, and an existing
  // file keeps its old bits when opened. O_NONBLOCK keeps a FIFO at the path from hanging the
  // command; the regular-file check below refuses it.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) return std::unexpected(open_failure(path, errno));

  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return cannot_write(errno);
  if (!S_ISREG(before.st_mode)) {
    return std::unexpected("Could not write " + path + ": it is not a regular file");
  }

  if (ops.change_mode(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected("Could not make " + path + " private (" + system_text(error) +
                           "). It was removed rather than left readable by other users on this "
                           "Mac.");
  }
  // The proof comes before the first byte, so a failed one never leaves values behind.
  struct stat after {};
  if (ops.stat_of(fd.get(), &after) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected("Could not verify permissions on " + path + " (" + system_text(error) +
                           "); it was removed.");
  }
  if ((after.st_mode & 0777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(after.st_mode & 0777));
    ::unlink(path.c_str());
    return std::unexpected(path + " ended up with mode " + mode +
                           " instead of 600, so it was removed. Your values were not left "
                           "readable by other users.");
  }

  if (::ftruncate(fd.get(), 0) != 0) return cannot_write(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_write(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) return cannot_write(errno);
  return {};
}

}  // namespace lockwell::commands
