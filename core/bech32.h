#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace lockwell::core {

// Bech32 as BIP 173 defines it (not Bech32m), without the 90-character limit, as age uses it.
struct Bech32Data {
  std::string hrp;                 // lower case
  std::vector<std::uint8_t> data;  // the 8-bit bytes after regrouping
};

// Encodes data under hrp in lower case.
std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);

// Decodes a Bech32 string (all lower or all upper case). The error says what is wrong, e.g.
// "invalid character 'b' at offset 7", "mixed case", "bad checksum", "no separator".
[[nodiscard]] std::expected<Bech32Data, std::string> bech32_decode(std::string_view text);

// The same for secret keys: the data lands in a wiping buffer and no intermediate copy is left.
struct Bech32Secret {
  std::string hrp;  // lower case
  SecretBytes data;
};
[[nodiscard]] std::expected<Bech32Secret, std::string> bech32_decode_secret(std::string_view text);

// Writes the encoding of data under hrp (given in lower case) to out, which has room for
// bech32_encoded_size(hrp.size(), data.size()) characters; upper case when upper is set.
std::size_t bech32_encoded_size(std::size_t hrp_size, std::size_t data_size);
void bech32_encode_to(std::string_view hrp, std::span<const std::uint8_t> data, bool upper,
                      char* out);

}  // namespace lockwell::core
