// config.json as found on disk: parse, and whatever parses must print and parse back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = lockwell::config::parse(text);
  if (config) {
    auto again = lockwell::config::parse(lockwell::config::to_text(*config));
    if (!again || *again != *config) std::abort();
  }
  return 0;
}
