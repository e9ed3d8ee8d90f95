#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace lockwell::commands {

// The one .env grammar of Lockwell. Every writer (pull, export, export_env, run --mount) writes
// append_env_line's form, which parse_env reads back byte for byte and which a POSIX shell
// (`set -a; . ./.env`, bash or dash) reads as the same bytes without running or expanding
// anything. parse_env also reads .env files as people write them for other tools.
//
// Grammar, per entry (line numbers count line feeds from 1):
//  - Blank lines and lines whose first non-blank character is "#" are not entries.
//  - [export ]NAME=VALUE: blanks (Unicode white space) around NAME and "=" are ignored, every
//    leading "export " is removed from NAME. NAME is one or more Unicode letters, digits or "_".
//  - A VALUE starting with ', " or $' is a shell-style word: pieces written one after another
//    form the value. '...' is literal (line feeds included); "..." understands \n \r \t \" \\ \$
//    and \` (any other backslash stays as it is); $'...' understands \\ \' \" \n \r \t \a \b \e
//    \f \v and \xHH (any other backslash stays); outside quotes \c is the character c and other
//    characters stand for themselves. Quoted pieces may span lines. After the word only blanks
//    and a "#" comment may follow.
//  - Any other VALUE is the rest of the line, trimmed, up to a "#" that follows a blank (a
//    comment); nothing in it is interpreted ($, backslashes and quotes inside stay).
//  - A CR right before a line feed ends the line with it; inside quotes every byte is kept.
// A value must be UTF-8 text without NUL.

// One name=value entry. Values are secrets: they wipe themselves when released.
struct EnvEntry {
  std::string name;
  core::SecretString value;
  std::size_t line = 0;  // where the entry starts
};

// A line that holds something but gives no entry, and why (a phrase such as "it has no \"=\"").
struct SkippedLine {
  std::size_t line = 0;
  std::string reason;
};

struct ParsedEnv {
  std::vector<EnvEntry> entries;  // file order; a name may occur more than once
  std::vector<SkippedLine> skipped;
};

// Never fails; any bytes are accepted. A quote that is never closed skips its line, and reading
// goes on with the next line.
[[nodiscard]] ParsedEnv parse_env(std::string_view text);

// One or more Unicode alphanumeric characters or "_".
[[nodiscard]] bool is_env_name(std::string_view name);

// Why name=value cannot be a line of a .env file (the name is not a .env name; the value holds
// NUL or is not UTF-8), as a phrase for "skipped NAME: {why}", or nullopt.
[[nodiscard]] std::optional<std::string> env_line_problem(std::string_view name,
                                                          std::string_view value);

// Appends name=value and a line feed to out. The value is written as it is when it holds only
// ASCII letters, digits, "_-./:@%+,=" and non-ASCII text that is neither blank nor a control or
// direction character; otherwise in apostrophes, each apostrophe inside written '\'' (the POSIX
// shell form, which keeps every other byte, line feeds included, as it is).
// REQUIRES: env_line_problem(name, value) is nullopt.
void append_env_line(core::SecretString& out, std::string_view name, std::string_view value);

}  // namespace lockwell::commands
