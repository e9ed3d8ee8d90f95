/*
 * Tests the .env reader and writer against the grammar in env_file.h, plus the UTF-8 and
 * alphanumeric helpers they rest on. Table cases run each text through parse_env and compare its
 * entries, flattened by parsed() into name/value string pairs, and its skipped lines, flattened by
 * skipped(). Writer tests check the exact line append_env_line picks for each value. They then
 * write every awkward value from the test support set into one text and require parse_env to give
 * each one back unchanged.
 */
#include "app/dotenv/env_file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/text/unicode_text.h"
#include "tests/support/env_values.h"

namespace lockwell::commands {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Skips = std::vector<std::pair<std::size_t, std::string>>;

// Copies each secret value into a plain string so whole results compare with EXPECT_EQ; the
// entry's line number is dropped, while order and duplicate names are kept.
Pairs parsed(std::string_view text) {
  Pairs out;
  for (const EnvEntry& e : parse_env(text).entries) {
    out.emplace_back(e.name, std::string(e.value.view()));
  }
  return out;
}

// Reduces skipped lines to (line, reason) pairs; reasons are compared as exact phrases, so
// rewording a phrase in parse_env means rewording the expectations here.
Skips skipped(std::string_view text) {
  Skips out;
  for (const SkippedLine& s : parse_env(text).skipped) out.emplace_back(s.line, s.reason);
  return out;
}

// One grammar case: what labels a failure, text goes to parse_env, and want is the complete
// ordered list of entries it must give.
struct GrammarCase {
  const char* what;
  std::string text;
  Pairs want;
};

// Files as people write them for other tools, and what each line gives.
TEST(EnvGrammar, Cases) {
  // Besides its entries, each case must report no skipped line. In "export =1" nothing follows
  // export, so it stays as the name. In "A=1\rB=2\r" no line feed ever ends the line, so the whole
  // text is one unquoted value that keeps its inner CR.
  const std::vector<GrammarCase> cases = {
      {"plain", "FOO=bar\n", {{"FOO", "bar"}}},
      {"export prefix", "export FOO=bar", {{"FOO", "bar"}}},
      {"export prefix, blanks around =", "export  FOO = bar", {{"FOO", "bar"}}},
      {"export repeated", "export export FOO=1", {{"FOO", "1"}}},
      {"only export as the name", "export =1\n", {{"export", "1"}}},
      {"first = splits", "A==1\n", {{"A", "=1"}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"leading digit, unicode letters", "1A=x\nÄ_ß2=y\n", {{"1A", "x"}, {"Ä_ß2", "y"}}},
      {"unicode digit", "X٣=3\n", {{"X٣", "3"}}},
      {"comment after an unquoted value", "A=1 # note\n", {{"A", "1"}}},
      {"# without a blank before it is text", "A=pass#word\n", {{"A", "pass#word"}}},
      {"only a comment after =", "A= # note\n", {{"A", ""}}},
      {"# right after = is text", "A=#x\n", {{"A", "#x"}}},
      {"comment and blank lines", "# c\n\n   \n  # A=1\nB=2", {{"B", "2"}}},
      {"unquoted values are taken as they stand",
       "A=$B\\n \"x\" 'y'\n",
       {{"A", "$B\\n \"x\" 'y'"}}},
      {"double quotes keep inner blanks", "A=\" x \"\n", {{"A", " x "}}},
      {"apostrophes keep inner blanks", "A=' x '\n", {{"A", " x "}}},
      {"comment after a quoted value", "A=\"x # y\" # note\n", {{"A", "x # y"}}},
      {"escapes in double quotes",
       R"(A="l1\nl2\tt\r \"q\" \\ \$HOME \` \x")",
       {{"A", "l1\nl2\tt\r \"q\" \\ $HOME ` \\x"}}},
      {"apostrophes are literal", R"(A='a\nb \" $x')", {{"A", "a\\nb \\\" $x"}}},
      {"double quotes over several lines",
       "A=\"-----BEGIN-----\nabc\n-----END-----\"\nB=2\n",
       {{"A", "-----BEGIN-----\nabc\n-----END-----"}, {"B", "2"}}},
      {"apostrophes over several lines",
       "A='one\r\ntwo'\r\nB=2\r\n",
       {{"A", "one\r\ntwo"}, {"B", "2"}}},
      {"shell concatenation", R"(A='it'\''s'"$"x)", {{"A", "it's$x"}}},
      {"ANSI-C quoting as bash reads it",
       R"(A=$'a\tb\x41\'\"\e\q\x')",
       {{"A", "a\tbA'\"\x1b\\q\\x"}}},
      {"empty quotes", "A=\"\"\nB=''\n", {{"A", ""}, {"B", ""}}},
      {"CRLF", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
      {"lone CR is one line", "A=1\rB=2\r", {{"A", "1\rB=2"}}},
      {"duplicates kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"unicode blanks trimmed", "\u3000A\u00A0=\u2003v\u2028\n", {{"A", "v"}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
      {"empty file", "", {}},
  };
  // The case label is streamed so a failure names the row that broke.
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.text), c.want) << c.what;
    EXPECT_EQ(skipped(c.text), Skips{}) << c.what;
  }
}

// Every line that holds something but gives no entry is named with its number and a reason,
// and reading goes on after it.
TEST(EnvGrammar, SkippedLinesAreNamedWithTheirNumbers) {
  const std::string text =
      "GOOD=1\n"               // 1
      "no equals sign\n"       // 2
      "export FOO\n"           // 3
      "=1\n"                   // 4
      "MY-KEY=1\n"             // 5
      "EXPORT FOO=bar\n"       // 6
      "OPEN=\"never closed\n"  // 7
      "AFTER=2\n"              // 8
      "TRAIL='x' y\n"          // 9
      "\xEF\xBB\xBF"
      "BOM=1\n"           // 10
      "NUL=$'a\\x00b'\n"  // 11
      "BAD=$'\\xff'\n"    // 12
      "BS='a'\\\n"        // 13
      "LAST=3\n";         // 14
  // Only the three well-formed lines give entries, and every other line that holds something
  // appears in the skip list in file order.
  EXPECT_EQ(parsed(text), (Pairs{{"GOOD", "1"}, {"AFTER", "2"}, {"LAST", "3"}}));
  EXPECT_EQ(skipped(text),
            (Skips{{2, "it has no \"=\""},
                   {3, "it has no \"=\""},
                   {4, "the name before \"=\" is empty"},
                   {5, "the name holds characters other than letters, digits and _"},
                   {6, "the name holds characters other than letters, digits and _"},
                   {7, "its quote is never closed"},
                   {9, "text follows the quoted value"},
                   {10, "the name holds characters other than letters, digits and _"},
                   {11, "the value holds a NUL character"},
                   {12, "the value is not UTF-8 text"},
                   {13, "a backslash ends the line"}}));
}

TEST(EnvGrammar, EntriesKnowTheLineTheyStartOn) {
  const ParsedEnv env = parse_env("# c\nA='x\ny'\n\nB=1\n");
  ASSERT_EQ(env.entries.size(), 2u);
  EXPECT_EQ(env.entries[0].line, 2u);
  EXPECT_EQ(env.entries[1].line, 5u);
}

// The one writer picks the plain form only when nothing in the value is special anywhere, and
// apostrophes otherwise.
TEST(EnvWriter, Forms) {
  struct Case {
    std::string value;
    std::string line;
  };
  // An apostrophe closes the quote, is written as \' and reopens it, so a lone "'" becomes ''\'''.
  // The URL is quoted because "?" is outside the plain set. Non-ASCII letters stay plain, but a
  // direction character or a no-break space forces apostrophes.
  const std::vector<Case> cases = {
      {"plain", "K=plain\n"},
      {"", "K=\n"},
      {"postgres://u:p@h:5432/db?x=1", "K='postgres://u:p@h:5432/db?x=1'\n"},
      {"a-b_c.d/e:f@g%h+i,j=k", "K=a-b_c.d/e:f@g%h+i,j=k\n"},
      {"é☃日本", "K=é☃日本\n"},
      {"a b", "K='a b'\n"},
      {"$(id)", "K='$(id)'\n"},
      {"`id`", "K='`id`'\n"},
      {"say \"hi\"", "K='say \"hi\"'\n"},
      {"back\\slash", "K='back\\slash'\n"},
      {"it's", "K='it'\\''s'\n"},
      {"'", "K=''\\'''\n"},
      {"two\nlines", "K='two\nlines'\n"},
      {"~/x", "K='~/x'\n"},
      {"\u202Ex", "K='\u202Ex'\n"},
      {"nbsp\u00A0", "K='nbsp\u00A0'\n"},
  };
  // A fresh buffer for each case, because append_env_line appends to out rather than replacing it.
  for (const Case& c : cases) {
    core::SecretString out;
    append_env_line(out, "K", c.value);
    EXPECT_EQ(std::string(out.view()), c.line) << c.value;
  }
}

TEST(EnvWriter, EveryAwkwardValueReadsBackByteForByte) {
  core::SecretString text;
  for (const auto& [name, value] : test::awkward_values()) {
    // append_env_line requires env_line_problem to be nullopt, so that precondition is asserted
    // for every value before it is written.
    ASSERT_FALSE(env_line_problem(name, value).has_value()) << name;
    append_env_line(text, name, value);
  }
  const ParsedEnv env = parse_env(text.view());
  EXPECT_EQ(env.skipped.size(), 0u);
  // Keyed by name, so the last entry for a name wins and file order is not part of the comparison.
  std::map<std::string, std::string> back;
  for (const EnvEntry& e : env.entries) back[e.name] = std::string(e.value.view());
  EXPECT_EQ(back, test::awkward_values());
}

// The writer's phrases differ from the reader's: a bad name is called unwritable, a NUL adds that
// a .env file cannot carry it, and a line feed is no problem because the apostrophe form keeps it.
TEST(EnvWriter, NamesAndValuesAFileCannotCarryAreNamed) {
  EXPECT_EQ(env_line_problem("MY-KEY", "x"), "the name cannot be written in a .env file");
  EXPECT_EQ(env_line_problem("", "x"), "the name cannot be written in a .env file");
  EXPECT_EQ(env_line_problem("K", std::string("a\0b", 3)),
            "the value holds a NUL character, which a .env file cannot carry");
  EXPECT_EQ(env_line_problem("K", "\xff"), "the value is not UTF-8 text");
  EXPECT_EQ(env_line_problem("K", "anything \n else"), std::nullopt);
}

// The two helpers must agree: input counts as valid exactly when lossy conversion leaves it
// unchanged. The last case shows that a NUL byte is valid UTF-8 here, and refusing it is left to
// the .env layer.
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

// Letters and digits of any script count, including number forms, superscripts and ordinal
// indicators; underscore does not, since is_env_name accepts it separately, nor do blanks, symbols
// or emoji.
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
