/*
 * Decodes UTF-8 one sequence at a time with decode_utf8 and builds on it: is_valid_utf8 walks the
 * whole text, trim strips white space from either end, and escape_for_display rewrites the code
 * points that breaks_text flags as well as stray bytes. A return of 0 from decode_utf8 is the
 * shared signal for a byte that does not start a well-formed sequence. trim stops at such a byte,
 * while escape_for_display shows it as \xNN and moves on by one byte. The remaining helpers work
 * on bytes alone.
 */
#include "core/text.h"

#include <cstdint>
#include <string>

namespace lockwell::core {

bool is_white_space(std::uint32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::size_t decode_utf8(std::string_view s, std::uint32_t& out) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  std::uint32_t c;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is rejected before any continuation byte is read, so no
  // read goes past s.
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 80 A8, c starts at 0x2, becomes 0x80, then
    // 0x2028.
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  out = c;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::uint32_t c;
  while (!s.empty()) {
    const std::size_t n = decode_utf8(s, c);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    std::uint32_t c;
    const std::size_t n = decode_utf8(text, c);
    if (n == 0 || !is_white_space(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    // The walk back covers at most three continuation bytes, the most a four-byte sequence holds,
    // so a long run of stray continuation bytes is never scanned in full.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::uint32_t c;
    const std::size_t n = decode_utf8(text.substr(start), c);
    // A tail that fails to decode, or that decodes to a sequence ending before the text does, is
    // stray or cut bytes. For "x\xa0" the start backs up to 'x', which decodes to length 1, not 2,
    // so trimming stops.
    if (n == 0 || start + n != text.size() || !is_white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only 'A' to 'Z' shift by 32. Bytes from 0x80 upward fall outside that range whether char is
  // signed or not.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool breaks_text(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string escape_for_display(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t cp = 0;
    const std::size_t n = decode_utf8(text, cp);
    if (n == 0) {
      const auto byte = static_cast<unsigned char>(text.front());
      // The undecodable byte is shown alone, and the loop advances one byte so that the next byte
      // gets its own chance to decode.
      out.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xF]);
      text.remove_prefix(1);
      continue;
    }
    if (cp == '\\') {
      out.append("\\\\");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp < 0x20 || cp == 0x7F) {
      out.append("\\x").append(1, kHex[cp >> 4]).append(1, kHex[cp & 0xF]);
    } else if (breaks_text(cp)) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.append(1, kHex[(cp >> shift) & 0xF]);
    } else {
      // Every other code point is copied as its original n bytes.
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace lockwell::core
