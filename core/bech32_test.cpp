/*
 * Tests the Bech32 codec against the BIP 173 valid and invalid vectors, against strings built
 * symbol by symbol to probe the spare-bit rule, and by round trips through both the lower-case and
 * upper-case encoders. Invalid cases compare the full error text, which also pins down the order
 * of the decoder's checks.
 */
#include "core/bech32.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <string>

namespace lockwell::core {
namespace {

// BIP 173, "Test vectors": valid Bech32 strings (their data parts all regroup into bytes).
TEST(Bech32, DecodesBip173ValidStrings) {
  // Covers upper case, long, digit-only and punctuation human-readable parts; "11..." has hrp "1"
  // because only the last '1' separates.
  const std::string valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11" + std::string(82, 'q') + "c8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
      // Over BIP 173's 90 characters: age lifts that limit.
      "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
  };
  for (const std::string& s : valid) {
    auto r = bech32_decode(s);
    ASSERT_TRUE(r.has_value()) << s << ": " << r.error();
    // The expected hrp is everything before the last '1', lowercased, so "A12UEL5L" must give "a".
    std::string lower(s.substr(0, s.rfind('1')));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(r->hrp, lower);
  }
}

TEST(Bech32, RejectsBip173InvalidStringsWithReason) {
  struct Case {
    std::string in;
    std::string_view error;
  };
  // "10a06t8" and "1qzzfhee" hold only a leading '1', so they stop at the empty human-readable
  // part before any data symbol is read; "li1dgmt3" has five symbols after the separator, one
  // short of a checksum.
  const Case cases[] = {
      {"\x20"
       "1nwldj5",
       "invalid character 0x20 at offset 0"},
      {"\x7f"
       "1axkwrx",
       "invalid character 0x7F at offset 0"},
      {"\x80"
       "1eym55h",
       "invalid character 0x80 at offset 0"},
      {"pzry9x0s0muk", "no separator"},
      {"1pzry9x0s0muk", "empty human-readable part"},
      {"x1b4n0q5v", "invalid character 'b' at offset 2"},
      {"li1dgmt3", "data part too short"},
      {"de1lg7wt\xff", "invalid character 0xFF at offset 8"},
      {"A1G7SGD8", "bad checksum"},
      {"10a06t8", "empty human-readable part"},
      {"1qzzfhee", "empty human-readable part"},
      {"A12uEL5L", "mixed case"},
      {"a12uel5m", "bad checksum"},
  };
  for (const Case& c : cases) {
    auto r = bech32_decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.in);
  }
}

// Builds "hrp1" + symbols + checksum directly from 5-bit symbols (BIP 173's reference
// algorithm), to reach strings the byte encoder never writes.
std::string from_symbols(std::string_view hrp, std::vector<std::uint8_t> symbols) {
  static constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  auto polymod = [](const std::vector<std::uint8_t>& values) {
    const std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
      const std::uint32_t b = chk >> 25;
      chk = ((chk & 0x1ffffff) << 5) ^ v;
      for (int i = 0; i < 5; ++i) chk ^= ((b >> i) & 1) ? gen[i] : 0;
    }
    return chk;
  };
  std::vector<std::uint8_t> values;
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) & 31);
  values.insert(values.end(), symbols.begin(), symbols.end());
  values.insert(values.end(), 6, 0);
  const std::uint32_t chk = polymod(values) ^ 1;
  for (int i = 0; i < 6; ++i) symbols.push_back((chk >> (5 * (5 - i))) & 31);
  std::string out(hrp);
  out += '1';
  for (std::uint8_t v : symbols) out += kCharset[v];
  return out;
}

TEST(Bech32, RejectsLeftoverBitsWhenRegrouping) {
  // 11111|11100 regroups to 0xff with the spare bits 00.
  auto ok = bech32_decode(from_symbols("age", {31, 28}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->data, std::vector<std::uint8_t>{0xff});
  // Five spare bits, or spare bits that are not zero.
  EXPECT_EQ(bech32_decode(from_symbols("age", {31})).error(), "invalid padding");
  // Two symbols give one byte plus two spare bits, here both set.
  EXPECT_EQ(bech32_decode(from_symbols("age", {31, 31})).error(), "invalid padding");
}

TEST(Bech32, RoundTripsRandomData) {
  for (std::size_t n = 0; n < 80; ++n) {
    std::vector<std::uint8_t> data(n);
    if (n != 0) randombytes_buf(data.data(), n);
    const std::string text = bech32_encode("age", data);
    auto r = bech32_decode(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->hrp, "age");
    EXPECT_EQ(r->data, data);
    // The upper-case form has the same length, so the buffer is sized by bech32_encoded_size and
    // filled in place by bech32_encode_to.
    std::string upper(bech32_encoded_size(3, n), '\0');
    bech32_encode_to("age", data, true, upper.data());
    // Decoding the upper-case form must still give a lowercased hrp and the same bytes, here
    // through the secret path.
    auto secret = bech32_decode_secret(upper);
    ASSERT_TRUE(secret.has_value()) << upper;
    EXPECT_EQ(secret->hrp, "age");
    // Copies the secret bytes into a vector only to compare them with the input.
    EXPECT_EQ(std::vector<std::uint8_t>(secret->data.span().begin(), secret->data.span().end()),
              data);
  }
}

}  // namespace
}  // namespace lockwell::core
