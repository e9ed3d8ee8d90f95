/*
 * Test helpers for the update code: a self-removing temporary folder, whole-file write and read,
 * an in-memory gzip tar builder and a shell command runner. tar_gz writes one header per Entry and
 * writes data only for regular files, so tests can build archives with folders, symlinks,
 * hardlinks and FIFOs.
 */
#include "app/update/test_helpers.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace lockwell::update::testing {

TempFolder::TempFolder() {
  char pattern[] = "/tmp/lockwell-update-XXXXXX";
  // mkdtemp fills in the X's in place and creates the folder. A failure throws, so every
  // constructed TempFolder has a path.
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Removal errors are ignored, so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // chmod runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // Opening at the end makes tellg the file size. A missing file gives -1, which is clamped to 0,
  // so the file reads as empty.
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::vector<std::uint8_t> tar_gz(const std::vector<Entry>& entries) {
  // Output goes into a fixed 4 MiB buffer that is never grown. used receives the count of bytes
  // written, and resize trims the buffer to that count.
  std::vector<std::uint8_t> out(4u << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // A value of 1 stops the last block from being padded to the tar block size, so the result holds
  // only the bytes actually written.
  archive_write_set_bytes_in_last_block(writer, 1);
  if (archive_write_open_memory(writer, out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer));
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case Entry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hardlink is typed as a regular file whose content is the link target; no size or data is
      // written for it.
      case Entry::Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case Entry::Kind::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(writer, entry);
    if (e.kind == Entry::Kind::kFile) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

int run(const std::string& command) {
  // std::system runs the command through the shell. The result is the exit code, or -1 when the
  // shell did not exit normally.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lockwell::update::testing
