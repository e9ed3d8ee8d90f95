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

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  const std::function<bool()>& before_rename) {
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
