#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/secret.h"

namespace lockwell::commands {

// Small UTF-8 helpers for the commands that read or write people's text (.env files, decrypted
// values). Pure functions; safe on any thread.

// Decodes one well-formed UTF-8 sequence at the start of s into cp and returns its length, or
// 0 when s is empty or does not start with a well-formed sequence (Unicode 15, table 3-7:
// no overlong forms, no surrogates, nothing past U+10FFFF).
[[nodiscard]] std::size_t decode_utf8(std::string_view s, std::uint32_t& cp);

[[nodiscard]] bool is_valid_utf8(std::string_view s);

// bytes as text, each maximal ill-formed subsequence replaced by U+FFFD (the W3C/Unicode
// "substitution of maximal subparts" practice).
[[nodiscard]] core::SecretString to_text_lossy(std::string_view bytes);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(std::uint32_t cp);

// Alphabetic (DerivedCoreProperties) or a number (general category Nd, Nl or No).
[[nodiscard]] bool is_alphanumeric(std::uint32_t cp);

}  // namespace lockwell::commands
