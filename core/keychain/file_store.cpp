/*
 * Keeps each secret as one file in a folder. Writes go to a temporary file that is renamed over
 * the target. Reads refuse anything but a private regular file of this user. add and update first
 * lstat the name to choose between a duplicate and a not-found failure, then share write. read
 * opens without following links and checks the opened descriptor, so the file checked is the file
 * read.
 */
#include "core/keychain/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace lockwell::core {
namespace {

// Items are a few hundred bytes; anything much larger is not ours.
constexpr std::size_t kMaxItemBytes = 64 * 1024;

StoreFailure os_failure(const std::filesystem::path& path, int error) {
  // The status is the negated errno, e.g. EACCES (13) gives -13, and the detail names the path and
  // the strerror text.
  return StoreFailure{-error, path.string() + ": " + std::strerror(error)};
}

StoreFailure not_found() {
  return StoreFailure{kStatusItemNotFound, status_description(kStatusItemNotFound)};
}

// Refuses what ssh refuses for a private key: another owner, any group or other permission bit,
// anything but a regular file.
std::optional<StoreFailure> unsafe(const std::filesystem::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return StoreFailure{-1, path.string() + " is not a regular file"};
  }
  if (st.st_uid != ::geteuid()) {
    return StoreFailure{-1, path.string() + " belongs to another user"};
  }
  // 077 covers every group and other bit: 0600 and 0400 pass, while 0640 and 0604 leave 040 and
  // 004 and are refused.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // Prints the permission bits as three octal digits, e.g. "644"; 8 bytes hold them and the
    // terminator.
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return StoreFailure{-1, path.string() + " has permissions " + mode +
                                " and other users could read it, so it was not used (run: "
                                "chmod 600 " +
                                path.string() + ")"};
  }
  return std::nullopt;
}

bool item_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Uses lstat, so a symbolic link or FIFO at the name counts as existing even when the link
  // points nowhere.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path FileSecretStore::path_of(std::string_view service,
                                               std::string_view account) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(service);
  name += '.';
  // Each account byte becomes two lower-case hex digits, so '/' (0x2f) becomes "2f" and an account
  // cannot put a separator or ".." into the name; service "s" with account "a/" gives "s.612f".
  for (unsigned char c : account) {
    name += kHex[c >> 4];
    name += kHex[c & 0x0F];
  }
  return folder_ / name;
}

SecretStoreResult<void> FileSecretStore::write(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> data) {
  // mkstemp replaces the six X's with a unique suffix; the temporary file sits in the same folder,
  // which rename needs in order to replace the item in one step.
  std::string temporary = path.string() + ".XXXXXX";
  UniqueFd fd(::mkstemp(temporary.data()));  // mode 600
  if (fd.get() < 0) return std::unexpected(os_failure(path, errno));
  // Every failure after mkstemp removes the temporary file, so a failed write leaves any old item
  // as it was.
  auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return std::unexpected(os_failure(path, error));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried; a short write just continues from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the item's name only ever points at complete
  // contents. close's result is checked too, since close can report a write that failed late.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  // Flushing the folder makes the rename itself durable; a failure here is ignored because the new
  // item is already in place.
  if (UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
    (void)::fsync(dir.get());
  }
  return {};
}

SecretStoreResult<void> FileSecretStore::add(std::string_view service, std::string_view account,
                                             std::span<const std::uint8_t> data) {
  const auto path = path_of(service, account);
  // Any entry at the name, even a link, counts as a duplicate, which Keychain::write turns into an
  // update.
  if (item_exists(path)) {
    return std::unexpected(
        StoreFailure{kStatusDuplicateItem, status_description(kStatusDuplicateItem)});
  }
  return write(path, data);
}

SecretStoreResult<void> FileSecretStore::update(std::string_view service, std::string_view account,
                                                std::span<const std::uint8_t> data) {
  const auto path = path_of(service, account);
  // update only replaces an existing entry; otherwise it reports not found.
  if (!item_exists(path)) return std::unexpected(not_found());
  return write(path, data);
}

SecretStoreResult<SecretBytes> FileSecretStore::read(std::string_view service,
                                                     std::string_view account) {
  const auto path = path_of(service, account);
  // O_NONBLOCK: a FIFO put in the item's place must not hang the read; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(not_found());
    if (errno == ELOOP)
      return std::unexpected(StoreFailure{-1, path.string() + " is a symbolic link"});
    return std::unexpected(os_failure(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_failure(path, errno));
  if (auto refused = unsafe(path, st)) return std::unexpected(std::move(*refused));
  // Checked before allocating, so no file makes the store allocate more than 64 KiB.
  if (static_cast<std::size_t>(st.st_size) > kMaxItemBytes) {
    return std::unexpected(StoreFailure{-1, path.string() + " is too large to be a key"});
  }
  SecretBytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_failure(path, errno));
    // A file that shrank after fstat ends the loop early; the resize below keeps only the bytes
    // actually read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

SecretStoreResult<void> FileSecretStore::remove(std::string_view service,
                                                std::string_view account) {
  const auto path = path_of(service, account);
  // unlink removes whatever entry has the name, without the ownership and mode checks that read
  // makes.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(not_found());
    return std::unexpected(os_failure(path, errno));
  }
  return {};
}

}  // namespace lockwell::core
