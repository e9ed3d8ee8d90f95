#include "app/text/unicode_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace lockwell::commands {
namespace {

// Code point ranges that are Alphabetic or Nd/Nl/No, from the Unicode 15.0 character database
// (DerivedCoreProperties.txt and extracted/DerivedGeneralCategory.txt), merged and sorted.
constexpr std::pair<std::uint32_t, std::uint32_t> kAlphanumeric[] = {
#include "app/text/unicode_alnum.inc"
};

struct Lead {
  std::size_t length;        // 0: not a lead byte
  unsigned char low = 0x80;  // range of the second byte (Unicode table 3-7)
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0};
}

// Length of the longest prefix of s that starts a well-formed sequence (at least 1), and
// whether that prefix is a whole sequence.
std::pair<std::size_t, bool> scan(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  const Lead lead = lead_of(b0);
  if (lead.length == 0) return {1, false};
  std::size_t n = 1;
  for (; n < lead.length; ++n) {
    if (n >= s.size()) return {n, false};
    const auto b = static_cast<unsigned char>(s[n]);
    const unsigned char low = n == 1 ? lead.low : 0x80;
    const unsigned char high = n == 1 ? lead.high : 0xBF;
    if (b < low || b > high) return {n, false};
  }
  return {n, true};
}

}  // namespace

core::SecretString to_text_lossy(std::string_view bytes) {
  core::SecretString text;
  text.resize(bytes.size());  // the common case needs no growth; shrunk or grown below
  std::size_t out = 0;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (!bytes.empty()) {
    const auto [n, whole] = scan(bytes);
    const std::string_view piece = whole ? bytes.substr(0, n) : kReplacement;
    if (out + piece.size() > text.size())
      text.resize(std::max(out + piece.size(), text.size() * 2));
    std::copy(piece.begin(), piece.end(), text.data() + out);
    out += piece.size();
    bytes.remove_prefix(n);
  }
  text.resize(out);
  return text;
}

bool is_alphanumeric(std::uint32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  }
  const auto* end = std::end(kAlphanumeric);
  const auto* it = std::upper_bound(std::begin(kAlphanumeric), end, cp,
                                    [](std::uint32_t c, const auto& r) { return c < r.first; });
  return it != std::begin(kAlphanumeric) && cp <= (it - 1)->second;
}

}  // namespace lockwell::commands
