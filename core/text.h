#pragma once

#include <string_view>

namespace lockwell::core {

// Removes leading and trailing characters with the Unicode White_Space property (tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8 text. Invalid UTF-8 is left as it
// is.
std::string_view trim(std::string_view text);

}  // namespace lockwell::core
