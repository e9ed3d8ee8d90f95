#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
// Control characters (C0, DEL, C1), the line and paragraph separators (U+2028, U+2029) and the
// marks, embeddings, overrides and isolates that change the direction of text (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069): what may not appear in a name people read,
// because it can rewrite a terminal line or make text read differently from what it is.
[[nodiscard]] bool breaks_text(std::uint32_t cp);

// text as it may be shown on a terminal or in a message when it comes from someone else: every
// code point breaks_text names, every byte that is not part of well-formed UTF-8 and the
// backslash (so that an escape cannot be faked) become visible escapes: \n \r \t \\, \xNN
// for the other C0 controls, DEL and stray bytes, \uNNNN for the rest. Everything else is
// unchanged, so ordinary names look as they are.
[[nodiscard]] std::string escape_for_display(std::string_view text);

}  // namespace lockwell::core
