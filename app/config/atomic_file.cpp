#include "app/config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/unique_fd.h"

namespace lockwell::config {
namespace {

using Fd = core::UniqueFd;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Where a write to path lands: path itself, or the final target of the symbolic links at it
// (a relative link is read from the link's own directory). Bounded like the kernel's own
// resolution (ELOOP after 40 links).
std::expected<std::filesystem::path, int> final_target(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;  // a new file, or the missing target of a link
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code error;
    std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(error.value());
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& link_or_file,
                                                  std::string_view bytes,
                                                  const std::function<bool()>& before_rename) {
  // Renaming over a symbolic link would replace the link with a regular file; people keep
  // dotfiles elsewhere and link them, so the file that the link names is the one replaced.
  auto target = final_target(link_or_file);
  if (!target) return std::unexpected(os_error_text(target.error()));
  const std::filesystem::path& path = *target;
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();

  // mkstemp creates the file with mode 600 whatever the umask, so the content is never
  // readable by others, not even for a moment.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));

  auto fail = [&](int error_number) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(error_number));
  };
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (before_rename && !before_rename()) {
    ::unlink(temp.c_str());
    return std::unexpected(std::string("write abandoned before rename"));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  // The rename itself lives in the directory; flush it so the new name survives a crash. A
  // failure here no longer endangers the old or the new content, so it is not reported.
  if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace lockwell::config
