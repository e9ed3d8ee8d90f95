#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/commands/command.h"
#include "app/commands/dispatcher.h"
#include "core/secret.h"

namespace lockwell::commands {

// Reads the project's members, reads path as UTF-8 text, parses it (env_file.h) and uploads
// each name once, with its last value, encrypted to the members, one request after another in
// the order names first appear. Answers {"imported": names stored, "skipped": [{"line",
// "reason"}] for each line that held something but gave no entry, "duplicates": [{"name",
// "lines"}] for each name given more than once}. Failures, the first one ends it (uploads before
// it stay): the common opening's texts; the relay's message; recipients_of's texts; "Could not
// read {path}: {error}"; "Could not encrypt {name}: {error}"; the relay's message for an upload.
[[nodiscard]] CommandResult import_env(std::string_view project_id, const std::string& path);

// Writes every value project_detail can read, in its order, as .env lines (append_env_line)
// into a private file (write_private). Answers {"path": path as given, "written": lines,
// "skipped": [{"name", "reason"}] for readable values a .env file cannot carry}. Failures:
// project_detail's texts (no file touched), then write_private's.
[[nodiscard]] CommandResult export_env(std::string_view project_id, const std::string& path);

// The whole file at path as UTF-8 text, in a buffer that wipes itself; fails with
// "Could not read {path}: {error}". Only a regular file (or a link to one) is read: a FIFO or
// device is refused ("it is not a regular file") without a blocking open.
[[nodiscard]] std::expected<core::SecretString, std::string> read_text_file(
    const std::string& path);

}  // namespace lockwell::commands
