#pragma once

// The values that trip up .env files, shells and JSON, shared by every suite that writes values
// out and reads them back (the .env grammar's own tests, pull, export, export_env, run --mount,
// import): each path must give each one back byte for byte. Values that would run a command if
// a shell expanded them touch a file called "owned" in the current folder. Test code only.

#include <map>
#include <string>

namespace lockwell::test {

// name -> value; every name is a POSIX shell variable name.
inline const std::map<std::string, std::string>& awkward_values() {
  static const std::map<std::string, std::string> values = {
      {"EMPTY", ""},
      {"PLAIN", "postgres://u:p@h:5432/db?x=1&y=2"},
      {"DOUBLE", "say \"hi\""},
      {"SINGLE", "it's"},
      {"ENCLOSED", "'quoted'"},
      {"ONLY_APOSTROPHE", "'"},
      {"QUOTES_MIXED", "'\"'\"'"},
      {"HASH", "pass#word # not a comment"},
      {"LEADING_HASH", "#not a comment"},
      {"DOLLAR", "$HOME and ${PATH}"},
      {"SUBSTITUTION", "$(touch owned)"},
      {"BACKTICKS", "`touch owned`"},
      {"SEMICOLON", "x; touch owned"},
      {"BACKSLASH", "C:\\path\\n not a line break\\"},
      {"ESCAPES_AS_TEXT", "\\\"\\n\\\\\\$\\`"},
      {"MULTILINE", "-----BEGIN KEY-----\nabc\ndef\n-----END KEY-----\n"},
      {"ONLY_LINE_FEED", "\n"},
      {"CRLF", "one\r\ntwo\r"},
      {"PADDED", "  spaces around  "},
      {"UNICODE", "☃ naïve 日本 \u00A0nbsp"},
      {"TAB", "a\tb"},
      {"ESC", "\x1b[31mred\x1b[0m"},
      {"BIDI", "\u202Eevil\u2066"},
      {"ANSI_C_TEXT", "$'\\x41'"},
      {"EQUALS", "a=b=c"},
      {"TILDE", "~/x:~/y"},
      {"GLOB", "*.txt ? [a-z]"},
      {"EXPORT_LOOKALIKE", "export X=1"},
      {"TRAILING_BLANK", "value "},
  };
  return values;
}

}  // namespace lockwell::test
