/*
 * Encodes bytes as RFC 4648 base64, with or without padding, and decodes it strictly, with error
 * messages that name the offending symbol and its offset. Every encoder goes through
 * encode_groups, which writes only data symbols; the padded encoder gets its "=" by pre-filling
 * the string. Every decoder runs its own length and padding checks, which fix how many symbols to
 * read and size the output buffer, then calls decode_symbols. Lookups use a 256-entry table built
 * at compile time, in which "=" and every non-alphabet byte are invalid.
 */
#include "core/base64.h"

#include <array>
#include <cstdio>

namespace lockwell::core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte value starts invalid, then each alphabet character maps to its 6-bit index; for
// example 'Z' maps to 25 and 'g' to 32.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

// Names a character for an error message: escapes for line feed, carriage return and tab, quoted
// text for printable ASCII including the blank, and two hex digits otherwise, as in 0xC3.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", u);
  return buf;
}

std::string invalid_symbol(std::string_view text, std::size_t i) {
  return "invalid symbol " + describe(text[i]) + " at offset " + std::to_string(i);
}

// Packs each three bytes into 24 bits and emits four 6-bit symbols; a tail of one or two bytes
// emits two or three symbols whose low bits are zero. For "f" (0x66), v is 0x660000, giving 25 and
// 32, that is "Zg".
void encode_groups(std::span<const std::uint8_t> in, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = in[i] << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
  }
}

// Decodes symbols without padding whose count is not 1 modulo 4 into out, which holds exactly
// the decoded size. Offsets in errors count from the start of the whole text. RFC 4648
// section 3.5: the unused low bits of the last symbol must be zero (canonical encoding).
std::expected<void, std::string> decode_symbols(std::string_view text, std::size_t symbols,
                                                std::uint8_t* out) {
  // acc holds only the bits not yet emitted: after each byte it is masked down to the bits that
  // remain, so a nonzero acc at the end means the last symbol had set unused bits. For "Zh", 25
  // and 33 make 1633 over 12 bits; the byte is 1633 >> 4 = 0x66 and 1 remains, so it fails, while
  // "Zg" leaves 0.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return std::unexpected(invalid_symbol(text, i));
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {
    return std::unexpected("bad last symbol " + describe(text[symbols - 1]) + " at offset " +
                           std::to_string(symbols - 1) + ": its unused bits are not zero");
  }
  return {};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Sized with padding included and pre-filled with "=", so the positions encode_groups leaves
  // alone stay as padding; one byte gives "Zg==".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  encode_groups(bytes, out.data());
  return out;
}

std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out(base64_unpadded_size(bytes.size()), '\0');
  encode_groups(bytes, out.data());
  return out;
}

void base64_encode_unpadded_to(std::span<const std::uint8_t> bytes, char* out) {
  encode_groups(bytes, out);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("bad length: " + std::to_string(text.size()) +
                           " symbols is not a whole number of four-symbol groups");
  }
  // Padding may only close the last group: "xx==" or "xxx=".
  std::size_t symbols = text.size();
  while (symbols > 0 && text.size() - symbols < 2 && text[symbols - 1] == '=') --symbols;
  // Trimming stops after two "=", so for "Z===" symbols is 2 and the "=" at offset 1 is reported
  // as misplaced. Since the length is a multiple of four and at most two symbols are trimmed,
  // decode_symbols never gets a count of 1 modulo 4.
  for (std::size_t i = 0; i < symbols; ++i) {
    if (text[i] == '=') return std::unexpected("bad padding at offset " + std::to_string(i));
  }
  std::vector<std::uint8_t> out(base64_decoded_size(symbols));
  if (auto r = decode_symbols(text, symbols, out.data()); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_unpadded(
    std::string_view text) {
  // The last unpadded group can hold 0, 2 or 3 symbols; a lone symbol carries only 6 bits, less
  // than a byte. A "=" is not in the table, so it fails later as an invalid symbol.
  if (text.size() % 4 == 1) {
    return std::unexpected("bad length: " + std::to_string(text.size()) +
                           " symbols cannot end an unpadded encoding");
  }
  std::vector<std::uint8_t> out(base64_decoded_size(text.size()));
  if (auto r = decode_symbols(text, text.size(), out.data()); !r) return std::unexpected(r.error());
  return out;
}

bool base64_decode_unpadded_exact(std::string_view text, std::span<std::uint8_t> out) {
  // The size check comes first so out is never overrun; when decoding then fails, out may already
  // hold part of the bytes.
  if (text.size() % 4 == 1 || base64_decoded_size(text.size()) != out.size()) return false;
  return decode_symbols(text, text.size(), out.data()).has_value();
}

}  // namespace lockwell::core
