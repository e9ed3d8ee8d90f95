#pragma once

// Fixtures shared by the update suites: temporary folders, files, tar.gz archives.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace lockwell::update::testing {

using lockwell::test::TempFolder;

void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);

// One entry of a test archive.
struct Entry {
  enum class Kind { kFile, kFolder, kSymlink, kHardlink, kFifo };
  std::string name;
  std::string content;  // file bytes, or the link target
  Kind kind = Kind::kFile;
  unsigned mode = 0755;
};

// A gzip-compressed pax tar archive of the entries, in order.
std::vector<std::uint8_t> tar_gz(const std::vector<Entry>& entries);

// A gzip-compressed tar archive of one sparse regular file `name`: a pax header declares the
// GNU sparse map "0,{data.size()}" and the real size `declared_size`, and the entry carries only
// `data`. libarchive reports such an entry with size `declared_size` and one data block.
std::vector<std::uint8_t> sparse_tar_gz(const std::string& name, const std::string& data,
                                        std::uint64_t declared_size);

// Runs a command through /bin/sh (test code only) and returns its exit status.
int run(const std::string& command);

}  // namespace lockwell::update::testing
