#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/secret.h"
#include "core/text.h"

namespace lockwell::commands {

// Small UTF-8 helpers for the commands that read or write people's text (.env files, decrypted
// values). Pure functions; safe on any thread.

using core::decode_utf8;
using core::is_valid_utf8;
using core::is_white_space;

// bytes as text, each maximal ill-formed subsequence replaced by U+FFFD (the W3C/Unicode
// "substitution of maximal subparts" practice).
[[nodiscard]] core::SecretString to_text_lossy(std::string_view bytes);

// Alphabetic (DerivedCoreProperties) or a number (general category Nd, Nl or No).
[[nodiscard]] bool is_alphanumeric(std::uint32_t cp);

}  // namespace lockwell::commands
