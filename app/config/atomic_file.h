#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lockwell::config {

// Replaces the file at path with bytes so that a crash or a full disk leaves either the old
// content or the new one, never a mixture: the bytes go to a temporary file beside path
// (created with permission bits 600), are flushed to disk, and the temporary file is renamed
// over path; the directory is flushed last. The directory must exist. When path is a symbolic
// link (or a chain of them), the link stays and its final target is the file replaced, with
// the temporary file in the target's directory. Fails with the operating system's error text;
// the temporary file is removed on every failure.
//
// before_rename, when given, runs after the flush and before the rename; returning false
// abandons the write as a crash at that point would (tests use it).
[[nodiscard]] std::expected<void, std::string> write_atomically(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<bool()>& before_rename = {});

// "{description} (os error {code})" for an errno value.
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace lockwell::config
