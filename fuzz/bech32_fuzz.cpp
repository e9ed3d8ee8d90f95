// Bech32 decoding and the key parsers built on it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bech32.h"
#include "core/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = lockwell::core::bech32_decode(text)) {
    // A decodable string is the encoding of what it decodes to, up to letter case.
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lockwell::core::bech32_encode(decoded->hrp, decoded->data) != lower) std::abort();
  }
  if (auto recipient = lockwell::core::Recipient::parse(text)) {
    if (recipient->as_str().size() != 62) std::abort();
  }
  if (auto identity = lockwell::core::Identity::from_text(text)) {
    if (identity->expose_secret().size() != 74) std::abort();
  }
  return 0;
}
