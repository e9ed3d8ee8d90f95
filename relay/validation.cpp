/*
 * Checks request fields and turns them into the forms the relay stores: email addresses and their
 * lowercased lookup keys, free-text names, value names, age public keys and base64 ciphertexts.
 * Each checker returns either the accepted value or an ApiError carrying an HTTP status, a
 * machine-readable code and a sentence for the person. Emails and free-text names are trimmed
 * first, while value names are checked exactly as given.
 */
#include "relay/validation.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/age.h"
#include "core/base64.h"
#include "core/identity.h"
#include "core/text.h"
#include "relay/limits.h"

namespace lockwell::relay_server {

std::string email_key(std::string_view email) {
  std::string key(email);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// The shape checks run before the length check, so an overlong string without '@' gets the
// "doesn't look like" message. The limit counts bytes of the trimmed text, not characters.
// Rejected control bytes are 0x00 to 0x1F and 0x7F. The result is the trimmed text with its case
// kept.
std::expected<std::string, ApiError> normalize_email(std::string_view email) {
  const std::string_view trimmed = core::trim(email);
  const bool control = std::ranges::any_of(trimmed, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (!is_valid_utf8(trimmed) || trimmed.find('@') == std::string_view::npos || control) {
    return std::unexpected(
        ApiError{422, "invalid_email", "That doesn't look like an email address."});
  }
  if (trimmed.size() > kMaxEmailBytes) {
    return std::unexpected(
        ApiError{422, "invalid_email", "An email address can be at most 254 bytes long."});
  }
  return std::string(trimmed);
}

// Value names are not trimmed, so leading or trailing spaces are part of the name. Length is
// checked first, so an empty name gets the length message rather than the UTF-8 one.
std::expected<void, ApiError> check_value_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxValueNameBytes) {
    return std::unexpected(
        ApiError{422, "invalid_name", "A value's name must be 1 to 256 bytes long."});
  }
  if (!is_valid_utf8(name) || name.find('\0') != std::string_view::npos) {
    return std::unexpected(ApiError{422, "invalid_name",
                                    "A value's name must be valid UTF-8 without NUL characters."});
  }
  return {};
}

// With required false, an all-blank name is accepted and comes back as an empty string. field only
// shapes the messages: field "name" gives The "name" must not be empty.
std::expected<std::string, ApiError> normalize_name(std::string_view name, std::string_view field,
                                                    bool required) {
  const std::string_view trimmed = core::trim(name);
  const std::string quoted = "\"" + std::string(field) + "\"";
  if (required && trimmed.empty()) {
    return std::unexpected(ApiError{422, "invalid_name", "The " + quoted + " must not be empty."});
  }
  if (trimmed.size() > kMaxNameBytes) {
    return std::unexpected(
        ApiError{422, "invalid_name", "The " + quoted + " can be at most 200 bytes long."});
  }
  if (!is_valid_utf8(trimmed) || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(
        ApiError{422, "invalid_name", "The " + quoted + " must be valid UTF-8 text."});
  }
  return std::string(trimmed);
}

// The result is the parsed recipient's as_str() form rather than the input text. A parse failure's
// detail is quoted inside the message.
std::expected<std::string, ApiError> canonical_public_key(std::string_view text) {
  auto recipient = core::Recipient::parse(text);
  if (!recipient) {
    return std::unexpected(ApiError{422, "invalid_public_key",
                                    "That is not an age public key (" +
                                        recipient.error().detail() + ")."});
  }
  return recipient->as_str();
}

// The size limit is applied to the base64 text before decoding, so an oversized upload gets a 413
// without being decoded. The number returned is x25519_count() of the parsed age header.
std::expected<std::size_t, ApiError> ciphertext_recipients(std::string_view text) {
  if (text.size() > kMaxCiphertextBytes) {
    return std::unexpected(ApiError{413, "value_too_large",
                                    "An encrypted value can be at most 256 KiB of base64."});
  }
  auto bytes = core::base64_decode(text);
  if (!bytes) {
    return std::unexpected(ApiError{422, "invalid_ciphertext",
                                    "The ciphertext is not strict base64 (" + bytes.error() + ")."});
  }
  auto header = core::parse_header(*bytes);
  if (!header) {
    return std::unexpected(ApiError{422, "invalid_ciphertext",
                                    "The ciphertext is not an age file (" + header.error() + ")."});
  }
  return header->x25519_count();
}

// Built as a 409 with its own code, so a client can tell this conflict from the 422 and 413
// validation errors and try again.
ApiError members_changed() {
  return {409, "members_changed",
          "The project's members changed while this value was being encrypted. Nothing was saved "
          "- try again."};
}

}  // namespace lockwell::relay_server
