#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lockwell::core {

// Removes leading and trailing characters with the Unicode White_Space property (tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8 text. Invalid UTF-8 is left as it
// is.
std::string_view trim(std::string_view text);

// Decodes one well-formed UTF-8 sequence at the start of s into cp and returns its length, or
// 0 when s is empty or does not start with a well-formed sequence (Unicode table 3-7: no
// overlong forms, no surrogates, nothing past U+10FFFF).
[[nodiscard]] std::size_t decode_utf8(std::string_view s, std::uint32_t& cp);

// Whether the whole text is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// The Unicode White_Space property (PropList.txt).
[[nodiscard]] bool is_white_space(std::uint32_t cp);

// Whether a and b are equal with the ASCII letters A-Z and a-z compared without case; every
// other byte must match exactly (no locale, no Unicode case folding). For email addresses,
// host names and HTTP header names.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// text without its trailing "/" characters, all of them ("https://r/" and "https://r//" give
// "https://r"; "/" gives ""). For base URLs that are joined with paths starting with "/".
[[nodiscard]] std::string_view without_trailing_slashes(std::string_view text);

}  // namespace lockwell::core
