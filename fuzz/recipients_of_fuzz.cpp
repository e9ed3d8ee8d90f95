// A project's member list as the relay sends it, through recipients_of.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/commands/recipients.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With exceptions off, invalid JSON gives a discarded value instead of throwing, and the input
  // is skipped.
  auto members = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (members.is_discarded()) return 0;
  auto set = lockwell::commands::recipients_of(members);
  if (set) {
    // An accepted list must come from an array, with one entry per element in nondecreasing order.
    // A refusal must carry a non-empty error message.
    if (!members.is_array() || set->size() != members.size()) std::abort();
    for (std::size_t i = 1; i < set->size(); ++i) {
      if ((*set)[i] < (*set)[i - 1]) std::abort();
    }
  } else if (set.error().empty()) {
    std::abort();
  }
  return 0;
}
