/*
 * Installs an update from a gzip tar archive held in memory. install_from_archive reads every
 * entry, refuses the whole archive on any unsafe one, and writes only the command-line and desktop
 * executables into NewFile temporaries beside their targets. Nothing is replaced until the archive
 * is read to its end and holds the command-line executable; then each temporary is committed by
 * rename, and any earlier return drops the vector of NewFiles, whose destructors remove the
 * temporaries.
 */
#include "app/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/unique_fd.h"

namespace lockwell::update {
namespace {

// Maps an errno value to its text, e.g. ENOENT to "No such file or directory".
std::string os_error(int code) { return std::generic_category().message(code); }

struct ArchiveDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// An open, not yet installed file beside the target; removed unless committed.
class NewFile {
 public:
  // The temporary sits in the target's folder so rename replaces within one filesystem; mkostemp
  // overwrites the trailing XXXXXX in name's buffer, so the stored path is the real file name.
  static std::expected<NewFile, std::string> create(const std::filesystem::path& target) {
    std::string name =
        (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot create the new executable: " + os_error(errno));
    return NewFile(fd, std::move(name));
  }
  // The moved-from object gets an empty path so its destructor does not unlink the file now owned
  // here; growing the vector relies on this.
  NewFile(NewFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  NewFile& operator=(NewFile&&) = delete;
  // An empty path marks a committed or moved-from file; otherwise the temporary is removed, which
  // is how every failure return discards it.
  ~NewFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  // Flushes, sets the mode, closes and renames over target.
  std::expected<void, std::string> commit(const std::filesystem::path& target, mode_t mode) {
    // Mode first, then fsync, so bytes and permissions are on disk before the target name can
    // point at them.
    if (::fchmod(fd_.get(), mode) != 0 || ::fsync(fd_.get()) != 0) {
      return std::unexpected("cannot write the new executable: " + os_error(errno));
    }
    if (fd_.close() != 0)
      return std::unexpected("cannot write the new executable: " + os_error(errno));
    // On failure the path is kept, so the destructor removes the temporary and the old executable
    // stays in place.
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return std::unexpected("cannot replace the executable: " + os_error(errno));
    }
    // The temporary name no longer exists after the rename; clearing it stops the destructor from
    // unlinking.
    path_.clear();
    // Make the rename itself durable.
    const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
    // A folder that cannot be opened or synced does not fail the commit.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

 private:
  NewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  core::UniqueFd fd_;
  std::string path_;
};

std::string too_large(std::uint64_t max_bytes) {
  return "the archive's executable is larger than " + std::to_string(max_bytes) + " bytes";
}

// Why an entry may not be in an update archive, or nullopt when it may.
std::optional<std::string> unsafe_entry(archive_entry* entry, std::string_view name) {
  // Runs on every entry, including ones later skipped; a null pathname arrives here as empty.
  if (name.empty()) return "an entry without a name";
  if (name.starts_with('/')) return "an absolute path: " + std::string(name);
  std::string_view rest = name;
  // Compares whole components between slashes, so "a/../b" is refused while "a..b" or "..x" pass.
  while (!rest.empty()) {
    const auto end = rest.find('/');
    if (rest.substr(0, end) == "..") return "a path that leaves its folder: " + std::string(name);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
      archive_entry_filetype(entry) == AE_IFLNK) {
    return "a link: " + std::string(name);
  }
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) return "a special file: " + std::string(name);
  return std::nullopt;
}

std::expected<void, std::string> copy_entry(archive* reader, int fd, std::uint64_t max_bytes) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    // Blocks carry their own offsets; a sparse entry skips ranges, which pwrite at those offsets
    // leaves as holes.
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    if (status != ARCHIVE_OK) {
      return std::unexpected(std::string("the archive is damaged: ") +
                             archive_error_string(reader));
    }
    // Checked per block against its end: with max_bytes 100, a block at offset 90 of size 20 ends
    // at 110 and is refused before any write.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > max_bytes) {
      return std::unexpected(too_large(max_bytes));
    }
    const auto* bytes = static_cast<const char*>(block);
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n =
          ::pwrite(fd, bytes + written, size - written, offset + static_cast<off_t>(written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("cannot write the new executable: " + os_error(errno));
      }
      written += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

std::expected<void, std::string> install_from_archive(std::span<const std::uint8_t> bytes,
                                                      const std::filesystem::path& installed,
                                                      std::uint64_t max_executable_bytes) {
  struct stat installed_stat {};
  if (::stat(installed.c_str(), &installed_stat) != 0) {
    return std::unexpected("cannot find the installed executable: " + os_error(errno));
  }
  // Keeps permission bits but drops set-user-ID and set-group-ID, so 04755 becomes 0755.
  const mode_t mode = installed_stat.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);

  ArchivePtr reader(archive_read_new());
  if (!reader) return std::unexpected("out of memory");
  // Registers gzip decompression and the tar format; the archive is read straight from the
  // caller's buffer, which must outlive reader.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string("the archive cannot be read: ") +
                           archive_error_string(reader.get()));
  }

  struct Program {
    std::filesystem::path target;
    mode_t mode;
    NewFile file;
  };
  std::vector<Program> programs;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      return std::unexpected(std::string("the archive is damaged: ") +
                             archive_error_string(reader.get()));
    }
    const char* raw_name = archive_entry_pathname(entry);
    std::string_view name = raw_name != nullptr ? raw_name : "";
    if (auto reason = unsafe_entry(entry, name)) {
      return std::unexpected("the archive holds " + *reason);
    }
    while (name.starts_with("./")) name.remove_prefix(2);
    // Leading "./" was stripped after the safety check, so "./x" and "x" name one target; other
    // names, and directories with a wanted name, are skipped and their data never read.
    if ((name != kExecutableName && name != kDesktopExecutableName) ||
        archive_entry_filetype(entry) != AE_IFREG) {
      continue;
    }
    const std::filesystem::path target = installed.parent_path() / std::string(name);
    // Two entries reaching one target, e.g. "x" and "./x", are refused.
    for (const Program& program : programs) {
      if (program.target == target) {
        return std::unexpected(name == kExecutableName
                                   ? std::string("the archive holds its executable twice")
                                   : "the archive holds " + std::string(name) + " twice");
      }
    }
    struct stat target_stat {};
    // An existing target keeps its own permissions minus set-ID bits; a missing one, such as a
    // desktop executable not yet installed, takes the installed executable's mode.
    const mode_t target_mode =
        ::stat(target.c_str(), &target_stat) == 0
            ? target_stat.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)
            : mode;
    // The declared size is checked before anything is allocated: a sparse entry can declare a
    // size far beyond the bytes it carries, and the file is extended to that size below.
    if (archive_entry_size_is_set(entry) &&
        (archive_entry_size(entry) < 0 ||
         static_cast<std::uint64_t>(archive_entry_size(entry)) > max_executable_bytes)) {
      return std::unexpected(too_large(max_executable_bytes));
    }
    auto file = NewFile::create(target);
    if (!file) return std::unexpected(file.error());
    if (auto copied = copy_entry(reader.get(), file->fd(), max_executable_bytes); !copied) {
      return std::unexpected(copied.error());
    }
    // A sparse entry may end in a hole that no data block covers.
    if (archive_entry_size_is_set(entry) &&
        ::ftruncate(file->fd(), static_cast<off_t>(archive_entry_size(entry))) != 0) {
      return std::unexpected("cannot write the new executable: " + os_error(errno));
    }
    // The NewFile moves into the vector, which owns every temporary until commit or return.
    programs.push_back({target, target_mode, std::move(*file)});
  }
  // The desktop executable is optional; the command-line one is not.
  const bool has_command_line = std::any_of(programs.begin(), programs.end(), [](const Program& p) {
    return p.target.filename() == kExecutableName;
  });
  if (!has_command_line) {
    return std::unexpected("the archive holds no \"" + std::string(kExecutableName) +
                           "\" executable");
  }
  // Commits in archive order and stops at the first failure, returning its message.
  for (Program& program : programs) {
    if (auto committed = program.file.commit(program.target, program.mode); !committed) {
      return committed;
    }
  }
  return {};
}

}  // namespace lockwell::update
