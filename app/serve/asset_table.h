#pragma once

// The table the build generates from ui/ (embed_assets.cmake). Only assets.cpp reads it.

#include <cstddef>
#include <span>
#include <string_view>

namespace lockwell::shell::detail {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/fonts/Manrope-400.woff2", ...
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

extern const char kBuildId[];
extern const EmbeddedFile kPageFiles[];
extern const std::size_t kPageFileCount;
extern const EmbeddedFile kExtraFiles[];  // compiled in but never served (the tray icon)
extern const std::size_t kExtraFileCount;

}  // namespace lockwell::shell::detail
