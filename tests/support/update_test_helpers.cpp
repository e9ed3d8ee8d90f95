/*
 * Builds fixtures for the update suites: files written and read whole, gzip tar archives made by
 * libarchive in memory, a sparse pax tar assembled byte by byte, and a shell command runner.
 * tar_gz hands each Entry to libarchive's pax writer in order. sparse_tar_gz instead composes
 * tar_header, pax_record and padded into a finished tar string and gzips it unchanged through
 * libarchive's raw format, since it needs GNU sparse records written exactly as given. In both,
 * libarchive writes into a fixed vector and reports the length used, which sizes the result.
 */
#include "tests/support/update_test_helpers.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace lockwell::update::testing {

void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // chmod sets the exact mode, regardless of umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::filesystem::path& path) {
  // Opened at the end so tellg gives the size; a missing file gives -1, clamped to an empty
  // string.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::vector<std::uint8_t> tar_gz(const std::vector<Entry>& entries) {
  // The compressed archive has to fit in this fixed 4 MiB buffer; `used` records how much
  // libarchive filled.
  std::vector<std::uint8_t> out(4u << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // Keeps the last block unpadded, so `used` is the archive's real length.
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
        // Only regular files get a size, and only they get data written below; a hard link carries
        // just its target and size 0.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Kind::kFolder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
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
  // Closing flushes the gzip trailer, so `used` is final only after this.
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

namespace {

// One 512-byte ustar header block.
std::string tar_header(const std::string& name, char type, std::size_t size) {
  // ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136, checksum 148, type
  // 156, magic 257, version 263.
  std::string block(512, '\0');
  // Text longer than the field is cut to its width; shorter text leaves the rest NUL.
  auto put = [&block](std::size_t at, std::size_t width, const std::string& text) {
    block.replace(at, std::min(width, text.size()), text.substr(0, width));
  };
  auto octal = [](std::uint64_t value, int digits) {
    char text[32];
    // Zero-padded octal: octal(1000, 11) is "00000001750", leaving the field's last byte NUL.
    std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
    return std::string(text);
  };
  put(0, 100, name);
  put(100, 8, octal(0755, 7));
  put(108, 8, octal(0, 7));
  put(116, 8, octal(0, 7));
  put(124, 12, octal(size, 11));
  put(136, 12, octal(0, 11));
  block[156] = type;
  put(257, 6, std::string("ustar", 6));
  put(263, 2, "00");
  // The checksum is summed with its own field as eight spaces, then written as six octal digits,
  // NUL and space.
  block.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  put(148, 8, octal(sum, 6) + std::string(1, '\0') + " ");
  return block;
}

std::string padded(std::string bytes) {
  // Rounds up to whole 512-byte blocks: 1 byte becomes 512, 512 stays 512, 0 stays 0.
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

// "{length} {key}={value}\n", the length counting the whole record.
std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

}  // namespace

std::vector<std::uint8_t> sparse_tar_gz(const std::string& name, const std::string& data,
                                        std::uint64_t declared_size) {
  // One sparse block of data.size() bytes at offset 0, in a file whose real size is declared_size.
  const std::string records = pax_record("GNU.sparse.size", std::to_string(declared_size)) +
                              pax_record("GNU.sparse.numblocks", "1") +
                              pax_record("GNU.sparse.map", "0," + std::to_string(data.size()));
  // A pax 'x' entry with the records, then the file entry whose size counts only the stored bytes,
  // then two zero blocks that end the archive.
  const std::string tar = tar_header("PaxHeaders/" + name, 'x', records.size()) + padded(records) +
                          tar_header(name, '0', data.size()) + padded(data) +
                          std::string(1024, '\0');
  std::vector<std::uint8_t> out(tar.size() + 4096);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  // The raw format writes the entry's data with no tar framing, so the output is exactly the
  // hand-built tar, gzipped.
  archive_write_set_format_raw(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  if (archive_write_open_memory(writer, out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer));
  }
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(writer, entry);
  archive_write_data(writer, tar.data(), tar.size());
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal returns -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lockwell::update::testing
