#include "app/dotenv/env_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/text/unicode_text.h"

namespace lockwell::commands {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parsed(std::string_view text) {
  Pairs out;
  for (const EnvEntry& e : parse_env(text)) out.emplace_back(e.name, std::string(e.value.view()));
  return out;
}

struct GrammarCase {
  const char* what;
  std::string text;
  Pairs want;
};

TEST(EnvGrammar, Cases) {
  const std::vector<GrammarCase> cases = {
      {"plain", "FOO=bar\n", {{"FOO", "bar"}}},
      {"export prefix", "export FOO=bar", {{"FOO", "bar"}}},
      {"export prefix, blanks around =", "export  FOO = bar", {{"FOO", "bar"}}},
      {"export repeated", "export export FOO=1", {{"FOO", "1"}}},
      {"export without =", "export FOO\n", {}},
      {"EXPORT is not a prefix", "EXPORT FOO=bar\n", {}},
      {"only export as the name", "export =1\n", {{"export", "1"}}},
      {"first = splits", "A==1\n", {{"A", "=1"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"empty name", "=1\n", {}},
      {"hyphen in name", "MY-KEY=1\n", {}},
      {"leading digit, unicode letters", "1A=x\nÄ_ß2=y\n", {{"1A", "x"}, {"Ä_ß2", "y"}}},
      {"unicode digit", "X٣=3\n", {{"X٣", "3"}}},
      {"symbol in name", "A€=1\nA.B=2\n", {}},
      {"inline # stays", "A=1 # note\n", {{"A", "1 # note"}}},
      {"comment and blank lines", "# c\n\n   \n  # A=1\nB=2", {{"B", "2"}}},
      {"double quotes keep inner blanks", "A=\" x \"\n", {{"A", " x "}}},
      {"apostrophes", "A=' x '\n", {{"A", " x "}}},
      {"mixed quotes stay", "A=\"x'\n", {{"A", "\"x'"}}},
      {"lone quote", "A=\"\n", {{"A", "\""}}},
      {"lone apostrophe", "A='\n", {{"A", "'"}}},
      {"opening quote only", "A=\"abc\n", {{"A", "\"abc"}}},
      {"empty quotes", "A=\"\"\n", {{"A", ""}}},
      {"only one pair removed", "A=\"\"x\"\"\n", {{"A", "\"x\""}}},
      {"no escapes", "A=\"a\\\"b\"\n", {{"A", "a\\\"b"}}},
      {"dollar and backslash kept", "A=$B\\n\n", {{"A", "$B\\n"}}},
      {"CRLF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"lone CR is one line", "A=1\rB=2\r", {{"A", "1\rB=2"}}},
      {"CR inside quotes stays", "A=\"x\ry\"\r\n", {{"A", "x\ry"}}},
      {"byte-order mark spoils the first name",
       "\xEF\xBB\xBF"
       "A=1\nB=2\n",
       {{"B", "2"}}},
      {"duplicates kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"unicode blanks trimmed", "\u3000A\u00A0=\u2003v\u2028\n", {{"A", "v"}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
      {"invalid UTF-8 name skipped, value kept", "\xFF=1\nB=\xFF\n", {{"B", "\xFF"}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.what;
}

TEST(EnvGrammar, ImportCountMatchesEveryOccurrence) {
  EXPECT_EQ(parse_env("A=1\nA=2\nA=3\n").size(), 3u);
}

struct LineCase {
  std::string value;
  std::string line;
};

TEST(EnvExport, QuotesOnlyWhenNeeded) {
  const std::vector<LineCase> cases = {
      {"plain", "K=plain\n"},
      {"", "K=\n"},
      {"a=b'c$d\\e", "K=a=b'c$d\\e\n"},
      {"a b", "K=\"a b\"\n"},
      {"a\tb", "K=\"a\tb\"\n"},
      {"a#b", "K=\"a#b\"\n"},
      {"say \"hi\"", "K=\"say \\\"hi\\\"\"\n"},
      {"\"", "K=\"\\\"\"\n"},
      {"two\nlines", "K=\"two\nlines\"\n"},
      {"cr\r", "K=\"cr\r\"\n"},
      {"nbsp\u00A0", "K=\"nbsp\u00A0\"\n"},
      {"ideo\u3000", "K=\"ideo\u3000\"\n"},
      {"nel\u0085", "K=\"nel\u0085\"\n"},
      {"zwsp\u200B", "K=zwsp\u200B\n"},  // not White_Space
      {"back\\slash \"q\"", "K=\"back\\slash \\\"q\\\"\"\n"},
  };
  for (const auto& c : cases) {
    core::SecretString out;
    append_env_line(out, "K", c.value);
    EXPECT_EQ(std::string(out.view()), c.line) << c.value;
  }
}

TEST(EnvExport, ReadBackGivesQuotedValuesWithoutEscapes) {
  // Export and import are not inverses: an escaped inner quote comes back with its backslash.
  core::SecretString out;
  append_env_line(out, "A", "x y");
  append_env_line(out, "B", "q\"q");
  EXPECT_EQ(parsed(out.view()), (Pairs{{"A", "x y"}, {"B", "q\\\"q"}}));
}

// The exact form reads back as the very value, whatever it holds, and picks the simplest form
// that does.
TEST(EnvExactForm, EveryValueReadsBackUnchanged) {
  struct Case {
    std::string value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"plain", "K=plain\n"},
      {"", "K=\n"},
      {"é☃", "K=é☃\n"},
      {"a b", "K=\"a b\"\n"},
      {"  padded  ", "K=\"  padded  \"\n"},
      {"a#b", "K=\"a#b\"\n"},
      {"#", "K=\"#\"\n"},
      {"$HOME", "K=\"$HOME\"\n"},
      {"'quoted'", "K=\"'quoted'\"\n"},
      {"$'x'", "K=\"$'x'\"\n"},
      {"\"", "K=$'\"'\n"},
      {"say \"hi\"", "K=$'say \"hi\"'\n"},
      {"\"both\"", "K=$'\"both\"'\n"},
      {"back\\slash", "K=$'back\\\\slash'\n"},
      {"two\nlines", "K=$'two\\nlines'\n"},
      {"it's\n", "K=$'it\\'s\\n'\n"},
      {"cr\r\ntab\t", "K=$'cr\\r\\ntab\\t'\n"},
      {std::string("nul\0bell\x07"
                   "del\x7f",
                   13),
       "K=$'nul\\x00bell\\x07del\\x7f'\n"},
      {"ends with backslash\\", "K=$'ends with backslash\\\\'\n"},
  };
  for (const Case& c : cases) {
    core::SecretString out;
    append_env_line_exact(out, "K", c.value);
    EXPECT_EQ(std::string(out.view()), c.line) << c.value;
    EXPECT_EQ(parsed(out.view()), (Pairs{{"K", c.value}})) << c.line;
  }
}

TEST(EnvExactForm, OnlyWellFormedDollarQuotesAreDecoded) {
  const std::vector<GrammarCase> cases = {
      {"escapes", "A=$'a\\tb\\x41\\'\\\"'\n", {{"A", "a\tbA'\""}}},
      {"empty", "A=$''\n", {{"A", ""}}},
      {"unescaped apostrophe inside", "A=$'a'b'\n", {{"A", "$'a'b'"}}},
      {"unknown escape", "A=$'\\q'\n", {{"A", "$'\\q'"}}},
      {"short hex", "A=$'\\x4'\n", {{"A", "$'\\x4'"}}},
      {"bad hex", "A=$'\\xZZ'\n", {{"A", "$'\\xZZ'"}}},
      {"trailing backslash", "A=$'\\'\n", {{"A", "$'\\'"}}},
      {"no end", "A=$'abc\n", {{"A", "$'abc"}}},
      {"dollar alone", "A=$'\n", {{"A", "$'"}}},
      {"invalid name still skipped", "A-B=$'x'\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.what;
}

TEST(UnicodeText, LossyReplacesEachMaximalBadSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok é", "ok é"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD"},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       "\uFFFD"
       "A"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong lead byte: each byte alone
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF0\x9F\x98", "\uFFFD"},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(std::string(to_text_lossy(in).view()), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
  }
}

TEST(UnicodeText, Alphanumeric) {
  for (std::uint32_t cp : {U'a', U'Z', U'0', U'é', U'ß', U'Ж', U'中', U'٣', U'Ⅻ', U'²', U'ª'}) {
    EXPECT_TRUE(is_alphanumeric(cp)) << cp;
  }
  for (std::uint32_t cp : {U'_', U'-', U' ', U'€', U'\u00A0', U'\uFEFF', U'.', U'😀'}) {
    EXPECT_FALSE(is_alphanumeric(cp)) << cp;
  }
}

}  // namespace
}  // namespace lockwell::commands
