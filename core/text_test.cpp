#include "core/text.h"

#include <gtest/gtest.h>

namespace lockwell::core {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\t\n\v\f\r x \r\n", "x"},
      {"a b\tc", "a b\tc"},                                        // inner blanks stay
      {"\xc2\x85x\xc2\xa0", "x"},                                  // U+0085, U+00A0
      {"\xe1\x9a\x80x\xe2\x80\x80", "x"},                          // U+1680, U+2000
      {"\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},              // U+200A, U+2028, U+2029
      {"\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},  // U+180E is no longer white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // nor is the byte order mark
      {"\xff x \xff", "\xff x \xff"},      // invalid UTF-8 is kept
      {" x\xe3\x80", "x\xe3\x80"},         // a cut sequence is kept
      {"\xc0\xa0x", "\xc0\xa0x"},          // an overlong blank is not a blank
      {"x\xa0", "x\xa0"},                  // a stray continuation byte is kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(EqualIgnoringAsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Ana@Example.COM", "ana@example.com", true},
      {"localhost", "LOCALHOST", true},
      {"Content-Length:", "content-length:", true},
      {"ana", "ana ", false},   // lengths differ
      {"@[`{", "`{@[", false},  // neighbours of the letter ranges do not fold
      {"@", "`", false},        // 0x40 is not 0x60
      {"[", "{", false},        // 0x5B is not 0x7B
      {"Ã", "Ã¤", false},    // U+00C4 and U+00E4: no Unicode folding
      {"Ã", "Ã", true},   // other bytes compare exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal)
        << testing::PrintToString(std::string(c.a)) << " vs "
        << testing::PrintToString(std::string(c.b));
    EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal);
  }
}

TEST(WithoutTrailingSlashes, RemovesEveryTrailingSlashAndNothingElse) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"///", ""},
      {"https://relay.example", "https://relay.example"},
      {"https://relay.example/", "https://relay.example"},
      {"https://relay.example//", "https://relay.example"},
      {"https://relay.example/base/", "https://relay.example/base"},
      {"/a/b", "/a/b"},                                        // leading and inner slashes stay
      {"https://relay.example/ ", "https://relay.example/ "},  // only a slash at the very end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_trailing_slashes(c.in), c.out)
        << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(EscapeForDisplay, LeavesNamesAsTheyAreAndMakesEveryTrickVisible) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"API_KEY", "API_KEY"},
      {"grüße 日本 \xf0\x9f\x8c\x8d",
       "grüße 日本 \xf0\x9f\x8c\x8d"},  // letters and emoji as they are
      {"a\x1b[2Jb", "a\\x1b[2Jb"},      // ESC of a terminal sequence
      {"one\ntwo\rthree\tfour", "one\\ntwo\\rthree\\tfour"},
      {std::string_view("nul\0", 4), "nul\\x00"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b", "c1\\u009b"},  // CSI as one code point
      {"\xe2\x80\xae"
       "evil",
       "\\u202eevil"},                                                // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},               // isolates
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},  // marks
      {"\xe2\x80\xa8", "\\u2028"},
      {"back\\slash", "back\\\\slash"},  // so that "\\x1b" typed literally differs from ESC
      {"bad\xff\xe2\x82", "bad\\xff\\xe2\\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_for_display(c.in), c.out)
        << "input: " << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace lockwell::core
