#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "relay/routes/api_error.h"

namespace lockwell::relay_server {

// The request bodies of every endpoint, parsed from outside input. Each parser checks JSON
// syntax, member presence and JSON types ("bad_request" with a sentence naming the member) and
// the shape rules that need no database (trimming, "@" in an email, a parsable public key).
// Pure functions; safe on any thread.

struct RegisterBody {
  std::string email;       // trimmed, case kept
  std::string public_key;  // canonical age recipient text
};
[[nodiscard]] std::expected<RegisterBody, ApiError> parse_register_body(std::string_view body);

struct CreateProjectBody {
  std::string name;  // trimmed, not empty
};
[[nodiscard]] std::expected<CreateProjectBody, ApiError> parse_create_project_body(
    std::string_view body);

// A value write carries the project's encryption_version the client prepared it against.
struct PutValueBody {
  std::string ciphertext;  // unchecked text; the service checks it against the member count
  std::int64_t expected_version = 0;
};
[[nodiscard]] std::expected<PutValueBody, ApiError> parse_put_value_body(std::string_view body);

struct DeleteValueBody {
  std::int64_t expected_version = 0;
};
[[nodiscard]] std::expected<DeleteValueBody, ApiError> parse_delete_value_body(
    std::string_view body);

// A membership change: the new member (adding only), the version the client read, and the
// re-encryption map from value name to ciphertext.
struct ReencryptionBody {
  std::optional<std::string> person_id;
  std::int64_t expected_version = 0;
  std::map<std::string, std::string> keys;
};
[[nodiscard]] std::expected<ReencryptionBody, ApiError> parse_add_member_body(
    std::string_view body);
[[nodiscard]] std::expected<ReencryptionBody, ApiError> parse_remove_member_body(
    std::string_view body);

// PATCH /teams/{id}: each member only when given. The name is trimmed and may not be empty.
struct UpdateTeamBody {
  std::optional<std::string> name;
  std::optional<bool> members_can_manage_people;
  std::optional<bool> members_can_manage_projects;
};
[[nodiscard]] std::expected<UpdateTeamBody, ApiError> parse_update_team_body(std::string_view body);

// PATCH /teams/{id}/members/{personId}: each member only when given.
struct MemberPermissionsBody {
  std::optional<bool> can_manage_people;
  std::optional<bool> can_manage_projects;
};
[[nodiscard]] std::expected<MemberPermissionsBody, ApiError> parse_member_permissions_body(
    std::string_view body);

struct InviteBody {
  std::string email;  // trimmed, holds "@", no control characters
};
[[nodiscard]] std::expected<InviteBody, ApiError> parse_invite_body(std::string_view body);

// POST /invitations/accept: the token from the invitation link, trimmed (the relay compares its
// hash, so any text is safe to take).
struct AcceptInvitationBody {
  std::string token;
};
[[nodiscard]] std::expected<AcceptInvitationBody, ApiError> parse_accept_invitation_body(
    std::string_view body);

struct UpdatePersonBody {
  std::string name;  // trimmed; empty clears the display name
};
[[nodiscard]] std::expected<UpdatePersonBody, ApiError> parse_update_person_body(
    std::string_view body);

struct RotateKeyBody {
  std::string public_key;  // canonical age recipient text
};
[[nodiscard]] std::expected<RotateKeyBody, ApiError> parse_rotate_key_body(std::string_view body);

// DELETE /people/me: {} or {"projects": {project id: {"expected_version", "keys"}}}.
struct DeleteAccountBody {
  std::optional<std::map<std::string, ReencryptionBody>> projects;
};
[[nodiscard]] std::expected<DeleteAccountBody, ApiError> parse_delete_account_body(
    std::string_view body);

// DELETE bodies carry {} (an empty body is taken as {}). Members are ignored.
[[nodiscard]] std::expected<void, ApiError> parse_empty_body(std::string_view body);

}  // namespace lockwell::relay_server
