#include "relay/routes/validation.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/age.h"
#include "core/base64.h"
#include "core/identity.h"
#include "core/text.h"
#include "relay/storage/limits.h"

namespace lockwell::relay_server {
namespace {

// Control characters (C0, DEL, C1), the line and paragraph separators, and the marks,
// embeddings, overrides and isolates that change the direction of text.
bool breaks_text(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string email_key(std::string_view email) {
  std::string key(email);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::expected<std::string, ApiError> normalize_email(std::string_view email) {
  const std::string_view trimmed = core::trim(email);
  const auto refused = [] {
    return std::unexpected(
        ApiError{422, "invalid_email", "That doesn't look like an email address."});
  };
  if (!is_valid_utf8(trimmed)) return refused();
  // One plain address: a local part and a domain around a single "@". Everything that would
  // make it a list, a display name, a comment or a group in a mail header is refused, and so
  // is anything that breaks or reorders a line.
  const std::size_t at = trimmed.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == trimmed.size() ||
      trimmed.find('@', at + 1) != std::string_view::npos) {
    return refused();
  }
  for (std::string_view rest = trimmed; !rest.empty();) {
    std::uint32_t cp = 0;
    rest.remove_prefix(core::decode_utf8(rest, cp));
    if (core::is_white_space(cp) || breaks_text(cp) ||
        std::u32string_view(U",;:<>()[]\\\"").find(cp) != std::u32string_view::npos) {
      return refused();
    }
  }
  if (trimmed.size() > kMaxEmailBytes) {
    return std::unexpected(
        ApiError{422, "invalid_email", "An email address can be at most 254 bytes long."});
  }
  return std::string(trimmed);
}

std::expected<void, ApiError> check_value_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxValueNameBytes) {
    return std::unexpected(
        ApiError{422, "invalid_name", "A value's name must be 1 to 256 bytes long."});
  }
  if (!is_valid_utf8(name) || name.find('\0') != std::string_view::npos) {
    return std::unexpected(ApiError{422, "invalid_name",
                                    "A value's name must be valid UTF-8 without NUL characters."});
  }
  // Names are shown to every member: a control or direction character could rewrite their
  // terminal line or make the name read differently from what it is.
  for (std::string_view rest = name; !rest.empty();) {
    std::uint32_t cp = 0;
    rest.remove_prefix(core::decode_utf8(rest, cp));
    if (breaks_text(cp)) {
      return std::unexpected(
          ApiError{422, "invalid_name",
                   "A value's name must be one line of text, without control characters or "
                   "characters that change the direction of text."});
    }
  }
  return {};
}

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
  // Names go into mail and onto pages: a line break could forge a paragraph, a direction
  // override could make text read differently from what it is.
  for (std::string_view rest = trimmed; !rest.empty();) {
    std::uint32_t cp = 0;
    rest.remove_prefix(core::decode_utf8(rest, cp));
    if (breaks_text(cp)) {
      return std::unexpected(
          ApiError{422, "invalid_name",
                   "The " + quoted +
                       " must be one line of text, without control characters or characters that "
                       "change the direction of text."});
    }
  }
  return std::string(trimmed);
}

std::string quoted_line(std::string_view name) {
  std::string out = "\"";
  for (std::string_view rest = name; !rest.empty();) {
    std::uint32_t cp = 0;
    const std::size_t n = core::decode_utf8(rest, cp);
    if (n == 0 || breaks_text(cp)) {
      out += "\uFFFD";
      rest.remove_prefix(n == 0 ? 1 : n);
      continue;
    }
    if (cp == '"' || cp == '\\') out += '\\';
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out + "\"";
}

std::expected<std::string, ApiError> canonical_public_key(std::string_view text) {
  auto recipient = core::Recipient::parse(text);
  if (!recipient) {
    return std::unexpected(
        ApiError{422, "invalid_public_key",
                 "That is not an age public key (" + recipient.error().detail() + ")."});
  }
  return recipient->as_str();
}

std::expected<std::size_t, ApiError> ciphertext_recipients(std::string_view text) {
  if (text.size() > kMaxCiphertextBytes) {
    return std::unexpected(
        ApiError{413, "value_too_large", "An encrypted value can be at most 256 KiB of base64."});
  }
  auto bytes = core::base64_decode(text);
  if (!bytes) {
    return std::unexpected(ApiError{
        422, "invalid_ciphertext", "The ciphertext is not strict base64 (" + bytes.error() + ")."});
  }
  auto header = core::parse_header(*bytes);
  if (!header) {
    return std::unexpected(ApiError{422, "invalid_ciphertext",
                                    "The ciphertext is not an age file (" + header.error() + ")."});
  }
  if (header->x25519_count() == 0) {
    return std::unexpected(
        ApiError{422, "invalid_ciphertext", "The ciphertext is not encrypted to any X25519 key."});
  }
  return header->x25519_count();
}

ApiError members_changed() {
  return {409, "members_changed",
          "The project's members changed while this value was being encrypted. Nothing was saved "
          "- try again."};
}

ApiError too_few_recipients() {
  return {422, "too_few_recipients",
          "The ciphertext is encrypted to fewer people than the project has members. Nothing was "
          "saved."};
}

}  // namespace lockwell::relay_server
