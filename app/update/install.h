#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lockwell::update {

// The name of the application's executable inside an update archive.
inline constexpr std::string_view kExecutableName = "lockwell";
// Largest executable an archive may unpack to (512 MiB).
inline constexpr std::uint64_t kMaxExecutableBytes = 512ull << 20;

// Installs the executable from a verified .tar.gz held in memory over `installed`.
//
// Every entry is checked first-to-last: an absolute path, a ".." component, a link (symbolic
// or hard) or anything but a regular file or a folder refuses the whole archive. The regular
// file named kExecutableName at the archive's top (optionally "./"-prefixed) is written to a
// new file beside `installed`, flushed, given the installed file's permission bits, and renamed
// over it, so that a crash leaves either the old or the new executable, never a mix. On any
// failure the new file is removed and `installed` is untouched.
//
// Fails with a description for people ("the archive ...", or the operating system's text).
[[nodiscard]] std::expected<void, std::string> install_from_archive(
    std::span<const std::uint8_t> archive, const std::filesystem::path& installed,
    std::uint64_t max_executable_bytes = kMaxExecutableBytes);

}  // namespace lockwell::update
