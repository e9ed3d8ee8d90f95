// The value cache's entry file on arbitrary bytes: whatever is on disk under the cache folder
// must never crash the command line, and an entry it accepts must read back the same after
// being written out again (what one run stores, the next run loads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/value_cache/value_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = lockwell::commands::parse_cached_values(text);
  if (!entry) return 0;
  if (!entry->keys.is_array()) std::abort();
  for (const auto& key : entry->keys) {
    if (!key.is_object() || !key.contains("name") || !key["name"].is_string()) std::abort();
  }
  const std::string written = lockwell::commands::cached_values_text(*entry);
  const auto again = lockwell::commands::parse_cached_values(written);
  if (!again || lockwell::commands::cached_values_text(*again) != written) std::abort();
  if (again->relay_url != entry->relay_url || again->public_key != entry->public_key ||
      again->project_id != entry->project_id || again->fetched_at != entry->fetched_at) {
    std::abort();
  }
  return 0;
}
