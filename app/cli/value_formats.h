#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/fetch_values.h"
#include "core/secret.h"

namespace lockwell::cli {

// The forms `lockwell pull` writes a project's values in. Every form holds plaintexts, so the
// text lives in a wiping buffer.
enum class ValueFormat {
  kEnv,    // NAME=value lines import reads back exactly and a shell can source (env_file.h)
  kJson,   // one JSON object, name to value, in the relay's order
  kShell,  // export NAME='value' lines for `eval` or `source` in a POSIX shell
};

// "env", "json", "shell".
[[nodiscard]] std::expected<ValueFormat, std::string> parse_format(std::string_view name);

struct FormattedValues {
  core::SecretString text;
  std::size_t written = 0;
  // Sentences for stderr: values left out because this key cannot open them, or because their
  // name cannot be written in this form.
  std::vector<std::string> skipped;
};

// values in the relay's order.
[[nodiscard]] FormattedValues format_values(const std::vector<commands::FetchedValue>& values,
                                            ValueFormat format);

// Whether name can be a POSIX shell variable: a letter or "_", then letters, digits or "_".
[[nodiscard]] bool is_shell_name(std::string_view name);

// Writes text to path so that no other user can read it at any moment and no half-written file
// is ever left: a new file of mode 600 beside path, flushed and renamed over it. A symbolic link
// at path is refused. Fails with "Refusing to write {path}: it is a symbolic link." or
// "Could not write {path}: {error}".
[[nodiscard]] std::expected<void, std::string> write_output_file(const std::string& path,
                                                                 std::string_view text);

}  // namespace lockwell::cli
