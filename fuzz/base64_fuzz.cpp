// Strict base64 decoding: whatever decodes must be the one canonical encoding of its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto padded = lockwell::core::base64_decode(text)) {
    if (lockwell::core::base64_encode(*padded) != text) std::abort();
  }
  if (auto unpadded = lockwell::core::base64_decode_unpadded(text)) {
    if (lockwell::core::base64_encode_unpadded(*unpadded) != text) std::abort();
  }
  return 0;
}
