// The .env parser on arbitrary bytes: it must never crash, every entry it keeps must have a
// valid name and a value no longer than the input, exporting what it read must give a text that
// parses again into the same names, and the exact form must give back names and values alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/dotenv/env_file.h"
#include "app/text/unicode_text.h"

using lockwell::commands::append_env_line;
using lockwell::commands::append_env_line_exact;
using lockwell::commands::is_env_name;
using lockwell::commands::parse_env;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = parse_env(text);

  lockwell::core::SecretString exported;
  for (const auto& entry : entries) {
    if (!is_env_name(entry.name)) std::abort();
    if (entry.value.size() > size) std::abort();
    append_env_line(exported, entry.name, entry.value.view());
  }
  // Names survive a round trip; values need not (import reads no escapes).
  const auto again = parse_env(exported.view());
  if (again.size() != entries.size()) std::abort();
  for (std::size_t i = 0; i < again.size(); ++i) {
    if (again[i].name != entries[i].name) std::abort();
  }
  lockwell::core::SecretString exact;
  for (const auto& entry : entries) append_env_line_exact(exact, entry.name, entry.value.view());
  const auto same = parse_env(exact.view());
  if (same.size() != entries.size()) std::abort();
  for (std::size_t i = 0; i < same.size(); ++i) {
    if (same[i].name != entries[i].name || same[i].value.view() != entries[i].value.view())
      std::abort();
  }
  (void)lockwell::commands::to_text_lossy(text);
  return 0;
}
