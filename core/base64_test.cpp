/*
 * Checks the base64 codec against the RFC 4648 examples, random round trips, and the exact error
 * text of every rejection rule. Each table case pairs an input with the full message, so a change
 * in wording or in which check runs first shows up here.
 */
#include "core/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace lockwell::core {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, padded, unpadded;
  };
  // Each plain text has both forms; the unpadded one is the padded one with its "=" removed.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.padded);
    EXPECT_EQ(base64_encode_unpadded(bytes(c.plain)), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded), bytes(c.plain)) << c.padded;
    EXPECT_EQ(base64_decode_unpadded(c.unpadded), bytes(c.plain)) << c.unpadded;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // Lengths 0 to 99 cover every remainder modulo 3 many times; the buffer is filled only when
  // nonempty.
  for (std::size_t n = 0; n < 100; ++n) {
    std::vector<std::uint8_t> data(n);
    if (n != 0) randombytes_buf(data.data(), n);
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    EXPECT_EQ(base64_decode_unpadded(base64_encode_unpadded(data)), data);
  }
  // One buffer of every byte value from 0 to 255 reaches every alphabet symbol across the group
  // positions.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, StrictDecodingRejectsWithReason) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // The length check runs before any symbol check, so "Zm9v\nYmE=" (9 characters) reports its
  // length, not the line feed. "Zg=a" keeps all four symbols because trimming needs a trailing
  // "=", and "Zg==Zg==" trims only the final two, leaving a misplaced "=" at offset 2.
  const Case cases[] = {
      {"Zg=", "bad length: 3 symbols is not a whole number of four-symbol groups"},
      {"Zg", "bad length: 2 symbols is not a whole number of four-symbol groups"},
      {"Zm9v\nYmE=", "bad length: 9 symbols is not a whole number of four-symbol groups"},
      {"Zm9\nYmFy", "invalid symbol '\\n' at offset 3"},
      {"Zm9 YmFy", "invalid symbol ' ' at offset 3"},
      {"Zm9vYm-y", "invalid symbol '-' at offset 6"},
      {"Zm9vYm_y", "invalid symbol '_' at offset 6"},
      {"Zm9v\xc3\xa9mF", "invalid symbol 0xC3 at offset 4"},
      {"Zh==", "bad last symbol 'h' at offset 1: its unused bits are not zero"},
      {"Zm9=", "bad last symbol '9' at offset 2: its unused bits are not zero"},
      {"Z===", "bad padding at offset 1"},
      {"====", "bad padding at offset 0"},
      {"Zg=a", "bad padding at offset 2"},
      {"Zg==Zg==", "bad padding at offset 2"},
      {"=Zm9", "bad padding at offset 0"},
  };
  for (const Case& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(Base64, UnpaddedDecodingRejectsPaddingAndNonCanonicalForms) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // Unpadded decoding trims nothing, so "=" reaches the table as an invalid symbol; "Zm9v\n" has
  // five characters and fails on length before its line feed is looked at.
  const Case cases[] = {
      {"Zg==", "invalid symbol '=' at offset 2"},
      {"Z", "bad length: 1 symbols cannot end an unpadded encoding"},
      {"Zh", "bad last symbol 'h' at offset 1: its unused bits are not zero"},
      {"Zm9", "bad last symbol '9' at offset 2: its unused bits are not zero"},
      {"Zm9v\n", "bad length: 5 symbols cannot end an unpadded encoding"},
  };
  for (const Case& c : cases) {
    auto r = base64_decode_unpadded(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
  std::uint8_t out[2];
  // Three symbols carry 18 bits, enough for exactly the two bytes out holds, with zero spare bits.
  EXPECT_TRUE(base64_decode_unpadded_exact("Zm8", out));
  EXPECT_FALSE(base64_decode_unpadded_exact("Zg", out));  // decodes to one byte, not two
  // Right size for two bytes, but the last symbol has set unused bits.
  EXPECT_FALSE(base64_decode_unpadded_exact("Zm9", out));
}

}  // namespace
}  // namespace lockwell::core
