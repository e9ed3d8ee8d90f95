// Age header parsing and the whole decryption path on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/age.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto header = lockwell::core::parse_header(input);
  if (header) {
    if (header->header_size > size || header->stanzas.empty()) std::abort();
    if (header->x25519_count() > header->stanzas.size()) std::abort();
  }
  static const lockwell::core::Identity identity = [] {
    std::uint8_t secret[lockwell::core::kKeySize] = {1, 2, 3, 4};
    return lockwell::core::Identity::from_bytes(secret);
  }();
  lockwell::core::DecryptHint hint{size % 4};
  auto plain = lockwell::core::decrypt(input, identity, &hint);
  // Nothing random can carry a valid MAC for this key.
  if (plain) std::abort();
  return 0;
}
