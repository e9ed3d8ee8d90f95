#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lockwell::core {

// Standard base64 (RFC 4648 section 4), with "=" padding, on one line.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: whole four-symbol groups, padding exactly where the last group is short,
// zero unused bits in the last symbol, nothing outside the alphabet (not even a blank or a line
// break). The error is a description such as "invalid symbol '\n' at offset 12".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text);

// The unpadded canonical form the age header uses (RFC 4648 section 3.2: no padding; unused
// bits zero).
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode_unpadded(
    std::string_view text);

// Building blocks for the age header, which must not allocate per symbol.
// The length of the unpadded encoding of n bytes.
constexpr std::size_t base64_unpadded_size(std::size_t n) {
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}
// The number of bytes that symbols base64 symbols (without padding) decode to.
constexpr std::size_t base64_decoded_size(std::size_t symbols) {
  return symbols / 4 * 3 + (symbols % 4) * 3 / 4;
}
// Writes the unpadded encoding of bytes to out, which has room for
// base64_unpadded_size(bytes.size()) characters.
void base64_encode_unpadded_to(std::span<const std::uint8_t> bytes, char* out);
// True when text is the canonical unpadded encoding of exactly out.size() bytes, which are
// then written to out.
[[nodiscard]] bool base64_decode_unpadded_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace lockwell::core
