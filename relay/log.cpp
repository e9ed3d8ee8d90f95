/*
 * Process-wide levelled logging to stderr: an atomic level filters each call, and every line that
 * passes is stamped with the time and its level name, then written whole. Lower numbers are more
 * severe.
 */
#include "relay/log.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "relay/storage/ids.h"

namespace lockwell::relay_server {
namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  // Reached only for a value outside the enum's four cases.
  return "info";
}

}  // namespace

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

// A level passes when its number is at most the current one: at kInfo (2), kWarn (1) passes and
// kDebug (3) is dropped.
bool log_enabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void log_line(LogLevel level, std::string_view text) {
  if (!log_enabled(level)) return;
  std::string line = now_iso8601();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += text;
  line += '\n';
  // One write per line: POSIX keeps writes to a pipe of up to PIPE_BUF bytes whole.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace lockwell::relay_server
