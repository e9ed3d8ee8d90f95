/*
 * Encodes bytes as Bech32 strings and decodes them back, regrouping between 8-bit bytes and 5-bit
 * symbols and checking the BIP 173 checksum. Encoding and decoding share polymod_step and
 * hrp_checksum_start, so both build the checksum from the lowercased human-readable part followed
 * by the symbols. decode_into does all checking and writes bytes through a caller-supplied reserve
 * callback, which lets bech32_decode fill a plain vector and bech32_decode_secret fill a
 * SecretBytes directly. Returned human-readable parts are lowercased whatever the input case.
 */
#include "core/bech32.h"

#include <array>

namespace lockwell::core {
namespace {

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumSize = 6;

// Maps both cases of each charset letter to its 5-bit value; digits are shifted by 0, so their
// second write hits the same entry. Everything else is -1. 128 entries suffice because decode_into
// rejects bytes above 126 before any lookup.
constexpr std::array<std::int8_t, 128> make_reverse() {
  std::array<std::int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (std::int8_t i = 0; i < 32; ++i) {
    t[static_cast<unsigned char>(kCharset[i])] = i;
    t[static_cast<unsigned char>(kCharset[i] - ('a' <= kCharset[i] ? 'a' - 'A' : 0))] = i;
  }
  return t;
}
constexpr auto kReverse = make_reverse();

// BIP 173, "Checksum": the BCH code over GF(32).
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                            0x2a1462b3};
  // The five bits about to leave the 30-bit checksum pick which generator constants are XORed in,
  // after the new 5-bit value enters at the bottom.
  const std::uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

// Feeds the human-readable part as BIP 173 expands it: the high three bits of each character, a
// zero, then the low five bits. Lowercasing first makes an upper-case string check the same as its
// lower-case form.
std::uint32_t hrp_checksum_start(std::string_view hrp) {
  std::uint32_t chk = 1;
  for (char c : hrp) chk = polymod_step(chk, static_cast<unsigned char>(lower(c)) >> 5);
  chk = polymod_step(chk, 0);
  for (char c : hrp) chk = polymod_step(chk, static_cast<unsigned char>(lower(c)) & 31);
  return chk;
}

std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  // The blank is excluded here, so it prints in hex as 0x20.
  if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
  return "0x" + std::string(1, "0123456789ABCDEF"[u >> 4]) + "0123456789ABCDEF"[u & 15];
}

// Checks text and writes the 8-bit data bytes to out (sized by the caller to
// data_size(text)). Returns the separator position.
std::expected<std::size_t, std::string> decode_into(std::string_view text,
                                                    std::uint8_t* (*reserve)(void*, std::size_t),
                                                    void* ctx) {
  bool has_lower = false;
  bool has_upper = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 33 || u > 126) {
      return std::unexpected("invalid character " + describe(text[i]) + " at offset " +
                             std::to_string(i));
    }
    has_lower |= (u >= 'a' && u <= 'z');
    has_upper |= (u >= 'A' && u <= 'Z');
  }
  if (has_lower && has_upper) return std::unexpected(std::string("mixed case"));
  // The last '1' is the separator, since the human-readable part may itself contain '1', as in the
  // "an83characterlong...number1and..." vector.
  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return std::unexpected(std::string("no separator"));
  if (sep == 0) return std::unexpected(std::string("empty human-readable part"));
  const std::size_t symbols = text.size() - sep - 1;
  if (symbols < kChecksumSize) return std::unexpected(std::string("data part too short"));

  std::uint32_t chk = hrp_checksum_start(text.substr(0, sep));
  const std::size_t data_symbols = symbols - kChecksumSize;
  // The data bits divided by eight, rounded down: two data symbols give 10 bits, one byte and 2
  // spare bits.
  std::uint8_t* out = reserve(ctx, data_symbols * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    const std::int8_t v = kReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return std::unexpected("invalid character " + describe(text[i]) + " at offset " +
                             std::to_string(i));
    }
    chk = polymod_step(chk, static_cast<std::uint8_t>(v));
    if (i - sep - 1 < data_symbols) {
      // At most 7 bits wait before 5 more arrive, so 12 bits of acc are enough and the mask keeps
      // it from growing.
      acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xfff;
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        *out++ = static_cast<std::uint8_t>(acc >> bits);
      }
    }
  }
  // A valid string leaves the residue at exactly 1, because the encoder XORs 1 into its final
  // value. The checksum is judged before the spare bits, so a string with both problems reports
  // "bad checksum".
  if (chk != 1) return std::unexpected(std::string("bad checksum"));
  // Regrouping into bytes may leave fewer than 5 bits over, and they must be zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(std::string("invalid padding"));
  }
  return sep;
}

std::string lower_hrp(std::string_view text, std::size_t sep) {
  std::string hrp(text.substr(0, sep));
  for (char& c : hrp) c = lower(c);
  return hrp;
}

}  // namespace

std::size_t bech32_encoded_size(std::size_t hrp_size, std::size_t data_size) {
  // One character per five data bits rounded up, plus the separator and six checksum symbols: a
  // 3-character hrp with 32 bytes gives 3 + 1 + 52 + 6 = 62.
  return hrp_size + 1 + (data_size * 8 + 4) / 5 + kChecksumSize;
}

void bech32_encode_to(std::string_view hrp, std::span<const std::uint8_t> data, bool up,
                      char* out) {
  for (char c : hrp) *out++ = up ? upper(c) : lower(c);
  *out++ = '1';
  std::uint32_t chk = hrp_checksum_start(hrp);
  auto put = [&](std::uint8_t v) {
    chk = polymod_step(chk, v);
    *out++ = up ? upper(kCharset[v]) : kCharset[v];
  };
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    // At most 4 bits wait between bytes, so 12 bits hold them plus the next byte.
    acc = ((acc << 8) | b) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      put(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  // A final partial symbol is padded with zero bits on the right, which is what the decoder's
  // spare-bit check accepts.
  if (bits > 0) put(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  // Six zero steps make room for the checksum and the XOR with 1 makes the decoder's residue come
  // out as 1; the six symbols are then read out highest five bits first.
  for (std::size_t i = 0; i < kChecksumSize; ++i) chk = polymod_step(chk, 0);
  chk ^= 1;
  for (std::size_t i = 0; i < kChecksumSize; ++i) {
    const auto v = static_cast<std::uint8_t>((chk >> (5 * (5 - i))) & 31);
    *out++ = up ? upper(kCharset[v]) : kCharset[v];
  }
}

std::string bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data) {
  std::string out(bech32_encoded_size(hrp.size(), data.size()), '\0');
  bech32_encode_to(hrp, data, false, out.data());
  return out;
}

std::expected<Bech32Data, std::string> bech32_decode(std::string_view text) {
  Bech32Data result;
  // The callback resizes the vector to the exact byte count and returns its buffer, which
  // decode_into fills directly.
  auto sep = decode_into(
      text,
      [](void* ctx, std::size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(ctx);
        v->resize(n);
        return v->data();
      },
      &result.data);
  if (!sep) return std::unexpected(sep.error());
  result.hrp = lower_hrp(text, *sep);
  return result;
}

// The same path as bech32_decode, but the callback resizes the SecretBytes, so the decoded key
// bytes are written only into it.
std::expected<Bech32Secret, std::string> bech32_decode_secret(std::string_view text) {
  Bech32Secret result;
  auto sep = decode_into(
      text,
      [](void* ctx, std::size_t n) {
        auto* v = static_cast<SecretBytes*>(ctx);
        v->resize(n);
        return v->data();
      },
      &result.data);
  if (!sep) return std::unexpected(sep.error());
  result.hrp = lower_hrp(text, *sep);
  return result;
}

}  // namespace lockwell::core
