#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/secret.h"

namespace lockwell::cli {

// What the human commands know about where they write and read. Colour and progress appear
// only on a terminal and never when NO_COLOR is set to a non-empty text (no-color.org).
// Everything here runs on the main thread.

[[nodiscard]] bool stdin_is_terminal();
[[nodiscard]] bool stdout_is_terminal();
[[nodiscard]] bool stderr_is_terminal();
[[nodiscard]] bool colour_on_stdout();
[[nodiscard]] bool colour_on_stderr();

// Exit statuses of every human command.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;  // one sentence on stderr
inline constexpr int kUsage = 2;   // the command line itself is wrong

// Prints the sentence and a line feed on stderr (red on a terminal) and returns kFailed. Control
// and direction characters in it other than line feeds are shown as escapes.
int fail(std::string_view sentence);
// A warning line on stderr ("warning: " and the sentence, escaped as fail's; yellow on a
// terminal).
void warn(std::string_view sentence);
// text in bold when colour is on for stdout; otherwise unchanged.
[[nodiscard]] std::string bold(std::string_view text);
// text dimmed when colour is on for stdout; otherwise unchanged.
[[nodiscard]] std::string dim(std::string_view text);

// Writes bytes to stdout exactly and flushes; false when the write failed (a closed pipe,
// a full disk).
[[nodiscard]] bool write_stdout(std::string_view bytes);

// Reads one line from the terminal on stdin with echo turned off, after showing prompt on
// stderr. The line feed is not part of the answer. Echo comes back however the read ends, also
// on SIGINT, SIGTERM, SIGHUP or SIGQUIT (the signal is raised again afterwards). Fails with a
// sentence when the terminal cannot be read.
[[nodiscard]] std::expected<core::SecretString, std::string> read_hidden_line(
    std::string_view prompt);

// All of stdin, byte for byte, up to limit bytes (more is an error sentence).
[[nodiscard]] std::expected<core::SecretString, std::string> read_all_stdin(std::size_t limit);

// Asks question on stderr and reads an answer line from the terminal; true for "y" or "yes"
// (any letter case). Call only when stdin is a terminal.
[[nodiscard]] bool confirm(std::string_view question);

// One line on stderr that rewrites itself ("Re-encrypting 120 of 1000 values…"); silent unless
// stderr is a terminal. finish() clears it.
class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void show(std::string_view text);
  void finish();

 private:
  bool enabled_;
  bool shown_ = false;
};

}  // namespace lockwell::cli
