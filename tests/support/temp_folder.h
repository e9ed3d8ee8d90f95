#pragma once

// The one temporary folder of the test suites: a fresh folder under the system temp folder,
// named after what it is for (lockwell-<purpose>-XXXXXX, so a leftover says whose it is), and
// removed with everything in it when the object goes. Header-only, so that every suite (core,
// app, relay, http and the process suites) can use it without linking anything more.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lockwell::test {

class TempFolder {
 public:
  explicit TempFolder(std::string_view purpose = "test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("lockwell-" + std::string(purpose) + "-XXXXXX"))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace lockwell::test
