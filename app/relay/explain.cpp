/*
 * Turns a relay error into the sentence shown to people. It searches a four-entry table by error
 * code and falls back to the error's own message when no entry matches.
 */
#include "app/relay/explain.h"

#include <array>
#include <string_view>
#include <utility>

namespace lockwell::relay_client {
namespace {

// Codes are compared with ==, so "Owner_Only", or "unauthorized" with a trailing space, misses the
// table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kExplanations{{
    {"owner_only", "Only the project owner can change who is on a project."},
    {"unauthorized",
     "This relay doesn't recognise your account.\n\nIt was probably restarted with empty "
     "storage. Your key is still safe in your Keychain, but you'll need to register again."},
    {"version_conflict",
     "Someone else changed this project while you were re-encrypting. Nothing was changed - "
     "try again."},
    {"incomplete_reencryption",
     "The relay rejected an incomplete re-encryption, so nothing was changed. This is a bug - "
     "please report it."},
}};

}  // namespace

std::string explain(RelayError error) {
  for (const auto& [code, text] : kExplanations) {
    if (error.code == code) return std::string(text);
  }
  // error is taken by value, so its message can be moved out rather than copied.
  return std::move(error.message);
}

}  // namespace lockwell::relay_client
