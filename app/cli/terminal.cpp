/*
 * Terminal input and output for the command line: colour choices, failure and warning lines on
 * stderr, direct writes, and reading secrets from stdin. Writers flush std::cout before writing
 * straight to a file descriptor, so buffered stdout text comes out first. read_hidden_line turns
 * echo off and installs handlers that put the saved settings back if a signal ends the read. The
 * readers collect into SecretString and wipe their scratch bytes. ProgressLine redraws one stderr
 * line and clears it when finished or destroyed.
 */
#include "app/cli/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/text.h"

namespace lockwell::cli {
namespace {

bool colour_allowed() {
  const char* no_colour = std::getenv("NO_COLOR");
  // A set but empty NO_COLOR does not turn colour off, and an unset TERM allows it.
  if (no_colour && *no_colour) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

std::string paint(std::string_view text, std::string_view code, bool on) {
  if (!on) return std::string(text);
  std::string out = "\x1b[";
  // paint("x", "31", true) gives ESC[31m, then x, then ESC[0m, whose reset ends the colour.
  out.append(code).append("m").append(text).append("\x1b[0m");
  return out;
}

// A sentence for stderr with every control or direction character it carries made visible,
// its line breaks excepted: sentences quote names and relay messages, which others wrote.
// Backslashes stay, so names escaped before keep their form.
std::string visible(std::string_view sentence) {
  std::string out;
  while (!sentence.empty()) {
    std::uint32_t cp = 0;
    const std::size_t n = core::decode_utf8(sentence, cp);
    // decode_utf8 returning 0 marks a byte that starts no valid sequence; one byte is then
    // consumed and escaped, so the loop always advances.
    const std::size_t length = n == 0 ? 1 : n;
    // Line feeds stay raw so multi-line sentences still break; a code point that breaks_text flags
    // is escaped.
    if (n != 0 && (cp == '\n' || !core::breaks_text(cp))) {
      out.append(sentence.substr(0, length));
    } else {
      out.append(core::escape_for_display(sentence.substr(0, length)));
    }
    sentence.remove_prefix(length);
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The terminal settings to put back when a signal ends a hidden read. Set only while echo is
// off; read by the signal handler.
struct termios saved_terminal;
volatile sig_atomic_t echo_is_off = 0;
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_reraise(int signal_number) {
  // The flag prevents restoring settings that were never saved. The default action is then
  // re-raised, so the signal still ends the process as it would have.
  if (echo_is_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Reads bytes from stdin until a line feed or the end; the line feed is dropped.
std::expected<core::SecretString, std::string> read_line_from_stdin() {
  core::SecretString line;
  char byte = 0;
  while (true) {
    // One byte at a time, so nothing past the line feed is taken from stdin and later reads see
    // the rest.
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected("Could not read from the terminal: " +
                             std::string(std::strerror(errno)));
    if (n == 0 || byte == '\n') break;
    line.append(std::string_view(&byte, 1));
  }
  byte = 0;
  return line;
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
bool colour_on_stdout() { return stdout_is_terminal() && colour_allowed(); }
bool colour_on_stderr() { return stderr_is_terminal() && colour_allowed(); }

int fail(std::string_view sentence) {
  std::cout.flush();
  // The sentence is made visible before painting, so paint's escape codes are the only raw control
  // bytes written.
  std::string line = paint(visible(sentence), "31", colour_on_stderr());
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
  return kFailed;
}

void warn(std::string_view sentence) {
  std::cout.flush();
  std::string line = paint("warning: ", "33", colour_on_stderr());
  line.append(visible(sentence)).push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}

std::string bold(std::string_view text) { return paint(text, "1", colour_on_stdout()); }
std::string dim(std::string_view text) { return paint(text, "2", colour_on_stdout()); }

bool write_stdout(std::string_view bytes) {
  std::cout.flush();
  return write_all(STDOUT_FILENO, bytes);
}

std::expected<core::SecretString, std::string> read_hidden_line(std::string_view prompt) {
  // Echo goes off before the prompt appears: whatever is typed or pasted once the prompt shows
  // must never reach the screen.
  struct termios hidden;
  // saved_terminal is filled before echo_is_off is set, so the handler only ever restores real
  // settings.
  if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    return std::unexpected("Could not read from the terminal: " +
                           std::string(std::strerror(errno)));
  }
  hidden = saved_terminal;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the final line feed, so the cursor moves on after the hidden entry.
  hidden.c_lflag |= ECHONL;

  struct sigaction restore {
  }, previous[std::size(kRestoringSignals)];
  restore.sa_handler = restore_terminal_and_reraise;
  sigemptyset(&restore.sa_mask);
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    ::sigaction(kRestoringSignals[i], &restore, &previous[i]);
  }
  // Set before tcsetattr, so a signal arriving right after echo goes off still restores the
  // terminal.
  echo_is_off = 1;
  const bool hidden_set = ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) == 0;
  const int set_error = errno;
  std::expected<core::SecretString, std::string> line;
  if (hidden_set) {
    (void)write_all(STDERR_FILENO, prompt);
    line = read_line_from_stdin();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  } else {
    line = std::unexpected("Could not turn off echo on the terminal: " +
                           std::string(std::strerror(set_error)));
  }
  echo_is_off = 0;
  for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    ::sigaction(kRestoringSignals[i], &previous[i], nullptr);
  }
  return line;
}

std::expected<core::SecretString, std::string> read_all_stdin(std::size_t limit) {
  core::SecretString all;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      core::wipe(buffer, sizeof buffer);
      return std::unexpected("Could not read standard input: " + std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    // Checked before appending, so input of exactly limit bytes passes, while one byte more fails
    // without being kept.
    if (all.size() + static_cast<std::size_t>(n) > limit) {
      core::wipe(buffer, sizeof buffer);
      return std::unexpected("Standard input holds more than " + std::to_string(limit) +
                             " bytes, more than one value may hold.");
    }
    all.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  // The buffer may still hold secret bytes from the last read.
  core::wipe(buffer, sizeof buffer);
  return all;
}

bool confirm(std::string_view question) {
  std::string prompt(question);
  prompt.append(" [y/N] ");
  (void)write_all(STDERR_FILENO, prompt);
  auto answer = read_line_from_stdin();
  if (!answer) return false;
  std::string text(answer->view());
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // y or yes in any case confirms; anything else, including an empty line or a read failure, means
  // no.
  return text == "y" || text == "yes";
}

// Disabled when stderr is not a terminal, so redirected stderr never receives carriage returns or
// escape codes.
ProgressLine::ProgressLine() : enabled_(stderr_is_terminal()) {}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::show(std::string_view text) {
  if (!enabled_) return;
  // A carriage return goes back to the start of the line and ESC[2K erases it, so shorter text
  // leaves no remnant of longer text.
  std::string line = "\r\x1b[2K";
  line.append(text);
  (void)write_all(STDERR_FILENO, line);
  shown_ = true;
}

void ProgressLine::finish() {
  if (!shown_) return;
  (void)write_all(STDERR_FILENO, "\r\x1b[2K");
  shown_ = false;
}

}  // namespace lockwell::cli
