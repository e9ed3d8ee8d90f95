// The command line's own small files on arbitrary bytes: the folder's project link and the
// completion name cache. Neither parser may crash, and what either accepts must read back the
// same after being written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/cli/name_cache.h"
#include "app/cli/project_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto link = lockwell::cli::parse_link(text)) {
    if (link->project_id.empty()) std::abort();
    const auto again = lockwell::cli::parse_link(lockwell::cli::link_text(*link));
    if (!again || !(*again == *link)) std::abort();
  }
  if (auto names = lockwell::cli::parse_names(text)) {
    const auto again = lockwell::cli::parse_names(lockwell::cli::names_text(*names));
    if (!again || !(*again == *names)) std::abort();
  }
  return 0;
}
