#pragma once

#include <string_view>

namespace lockwell::relay_server {

// Process-wide log to stderr, one line per call, written with a single write so that lines of
// different threads never interleave. Callers never pass a token, email, body or ciphertext.
enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view text);

}  // namespace lockwell::relay_server
