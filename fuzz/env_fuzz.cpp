// The .env parser on arbitrary bytes: it must never crash, every entry it keeps must have a
// valid name and a text value no longer than the input, every line it passes over must be named
// with a line number inside the text, and writing what it read must give a text that parses
// again into exactly the same names and values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/dotenv/env_file.h"
#include "app/text/unicode_text.h"

using lockwell::commands::append_env_line;
using lockwell::commands::env_line_problem;
using lockwell::commands::parse_env;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_env(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;

  lockwell::core::SecretString written;
  for (const auto& entry : parsed.entries) {
    if (env_line_problem(entry.name, entry.value.view())) std::abort();
    if (entry.value.size() > size || entry.line == 0 || entry.line > lines) std::abort();
    append_env_line(written, entry.name, entry.value.view());
  }
  for (const auto& skipped : parsed.skipped) {
    if (skipped.line == 0 || skipped.line > lines || skipped.reason.empty()) std::abort();
  }
  const auto again = parse_env(written.view());
  if (again.entries.size() != parsed.entries.size() || !again.skipped.empty()) std::abort();
  for (std::size_t i = 0; i < again.entries.size(); ++i) {
    if (again.entries[i].name != parsed.entries[i].name ||
        again.entries[i].value.view() != parsed.entries[i].value.view()) {
      std::abort();
    }
  }
  (void)lockwell::commands::to_text_lossy(text);
  return 0;
}
