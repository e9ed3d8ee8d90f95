#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lockwell::update {

// The name of the application's executable inside an update archive: the command line,
// which every archive must hold.
inline constexpr std::string_view kExecutableName = "lockwell";
// The window's program, installed beside it. An archive may carry it too; it is then installed
// the same way (a build without the desktop ships none).
inline constexpr std::string_view kDesktopExecutableName = "lockwell-desktop";
// Largest executable an archive may unpack to (512 MiB).
inline constexpr std::uint64_t kMaxExecutableBytes = 512ull << 20;

// Installs the programs from a verified .tar.gz held in memory into the folder of `installed`
// (the running program: lockwell or lockwell-desktop).
//
// Every entry is checked first-to-last: an absolute path, a ".." component, a link (symbolic
// or hard) or anything but a regular file or a folder refuses the whole archive. Each regular
// file named kExecutableName or kDesktopExecutableName at the archive's top (optionally
// "./"-prefixed) is written to a new file beside its installed namesake, flushed, given the
// permission bits of the file it replaces (of `installed` when there is none yet), and renamed
// over it, so that a crash leaves each program either old or new, never a mix within one file.
// Nothing is renamed before every program of the archive has been written in full. On any
// failure before the renames the new files are removed and the installed ones are untouched.
//
// Fails with a description for people ("the archive ...", or the operating system's text).
[[nodiscard]] std::expected<void, std::string> install_from_archive(
    std::span<const std::uint8_t> archive, const std::filesystem::path& installed,
    std::uint64_t max_executable_bytes = kMaxExecutableBytes);

}  // namespace lockwell::update
