#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lockwell::core {

// Bech32 as BIP 173 defines it (not Bech32m), without the 90-character limit, as age uses it.
struct Bech32Data {
  std::string hrp;  // lower case
  std::vector<std::uint8_t> data;  // the 8-bit bytes after regrouping
};

// Encodes data under hrp in lower case.
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);

// Decodes a Bech32 string (all lower or all upper case). The error says what is wrong, e.g.
// "invalid character 'b' at offset 7", "mixed case", "bad checksum", "no separator".
[[nodiscard]] std::expected<Bech32Data, std::string> bech32_decode(std::string_view text);

}  // namespace lockwell::core
