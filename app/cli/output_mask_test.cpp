#include "app/cli/output_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lockwell::cli {
namespace {

constexpr std::string_view kHidden = OutputMask::kConcealed;

// Feeds text cut at the given points and returns everything released.
std::string masked(const std::vector<std::string_view>& secrets, std::string_view text,
                   const std::vector<std::size_t>& cuts) {
  OutputMask mask(secrets);
  std::string out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    mask.feed(text.substr(at, cut - at), out);
    at = cut;
  }
  mask.feed(text.substr(at), out);
  mask.finish(out);
  return out;
}

TEST(OutputMaskTest, ConcealsEverySecretWhereverTheStreamIsCut) {
  struct Case {
    std::vector<std::string_view> secrets;
    std::string_view text;
    std::string expected;
  };
  const std::string h(kHidden);
  const Case cases[] = {
      {{"hunter2"}, "pw=hunter2;", "pw=" + h + ";"},
      {{"hunter2"}, "hunter2hunter2", h + h},
      {{"hunter2"}, "hunterhunter2", "hunter" + h},  // a false start, then the real one
      {{"hunter2"}, "hunter", "hunter"},             // a prefix at the end is released
      {{"abcd", "abcdef"}, "xabcdefx abcdx", "x" + h + "x " + h + "x"},  // the longest wins
      {{"abc"}, "abc", "abc"},  // shorter than four: left alone
      {{"aaaa"}, "aaaaaaaaa", h + h + "a"},
      {{"line\nbreak"}, "a line\nbreak b", "a " + h + " b"},
      {{}, "nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(masked(c.secrets, c.text, {}), c.expected) << c.text;
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      EXPECT_EQ(masked(c.secrets, c.text, {cut}), c.expected) << c.text << " cut at " << cut;
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < c.text.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(masked(c.secrets, c.text, every_byte), c.expected) << c.text << " byte by byte";
  }
}

TEST(OutputMaskTest, HoldsBackOnlyWhatCouldStartASecret) {
  OutputMask mask({"secret-value"});
  std::string out;
  mask.feed("prompt> sec", out);
  EXPECT_EQ(out, "prompt> ");  // released at once; only the possible start waits
  mask.feed("ond", out);
  EXPECT_EQ(out, "prompt> second");
  mask.feed("secret-", out);
  mask.feed("value!", out);
  EXPECT_EQ(out, "prompt> second" + std::string(kHidden) + "!");
}

}  // namespace
}  // namespace lockwell::cli
