#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace lockwell::commands {

// The .env files that import reads and export writes. The two directions are deliberately not
// inverses: import interprets no escapes, and export writes a line break inside quotes as it is.

// One name=value line. Values are secrets: they wipe themselves when released.
struct EnvEntry {
  std::string name;
  core::SecretString value;
};

// Splits text into lines at "\n" (a "\r" right before it goes with it; any other "\r" belongs
// to the line), trims each line of Unicode white space, skips empty lines, lines starting with
// "#" and lines without "=". The name is the trimmed text before the first "=" with every
// leading "export " removed and trimmed again; the value is the trimmed rest, without one pair
// of enclosing "..." or '...'; a value written $'...' with only the escapes \\ \' \" \n \r \t
// and \xHH (what append_env_line_exact writes) is decoded instead. Lines whose name is empty or
// holds anything but Unicode letters, digits and "_" are skipped silently. Entries keep file
// order; duplicates are kept. Never fails; any bytes are accepted (invalid UTF-8 in a name makes
// it invalid).
[[nodiscard]] std::vector<EnvEntry> parse_env(std::string_view text);

// One or more Unicode alphanumeric characters or "_".
[[nodiscard]] bool is_env_name(std::string_view name);

// Appends name=value and a line feed to out in the form parse_env reads back as exactly value:
// plain when it holds nothing a reader or a shell treats specially; in "..." when it holds no
// quotation mark, backslash or control character; otherwise as $'...' with escapes (line
// breaks, quotes and control characters included). `lockwell pull` writes this form.
void append_env_line_exact(core::SecretString& out, std::string_view name, std::string_view value);

// Appends name=value and a line feed to out. The value goes in quotes, with "\"" before each
// inner quotation mark and nothing else escaped, when it holds Unicode white space, a quotation
// mark or "#"; otherwise it is written as it is.
void append_env_line(core::SecretString& out, std::string_view name, std::string_view value);

}  // namespace lockwell::commands
