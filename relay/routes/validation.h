#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/text.h"
#include "relay/routes/api_error.h"

namespace lockwell::relay_server {

using core::is_valid_utf8;

// The form emails are compared in: ASCII letters lower-cased, everything else unchanged.
std::string email_key(std::string_view email);

// Trims the address; it must hold "@", be valid UTF-8 without control characters (an address
// ends up in mail headers) and at most kMaxEmailBytes long.
[[nodiscard]] std::expected<std::string, ApiError> normalize_email(std::string_view email);

// A value's name: 1 to kMaxValueNameBytes bytes of valid UTF-8 without NUL, control characters,
// line separators or characters that change the direction of text.
[[nodiscard]] std::expected<void, ApiError> check_value_name(std::string_view name);

// A project or display name, trimmed; empty is refused when required.
[[nodiscard]] std::expected<std::string, ApiError> normalize_name(std::string_view name,
                                                                  std::string_view field,
                                                                  bool required);

// A name as mail shows it: in double quotes on one line. Line breaks, other control
// characters and the characters that reorder text (see normalize_name) become U+FFFD; a quote
// or backslash inside is escaped with a backslash. For names stored before they were checked.
std::string quoted_line(std::string_view name);

// Parses an age recipient and answers its canonical text ("invalid_public_key" otherwise).
[[nodiscard]] std::expected<std::string, ApiError> canonical_public_key(std::string_view text);

// Checks a stored value: at most kMaxCiphertextBytes of strict base64 (no white space) that
// decodes to an age v1 file whose header parses and holds at least one X25519 stanza. Answers
// the number of X25519 stanzas.
[[nodiscard]] std::expected<std::size_t, ApiError> ciphertext_recipients(std::string_view text);

// The refusal for a value write prepared against the members as they were before the project's
// last membership change.
ApiError members_changed();

// The refusal for a ciphertext with fewer X25519 stanzas than the people who must open it.
ApiError too_few_recipients();

}  // namespace lockwell::relay_server
