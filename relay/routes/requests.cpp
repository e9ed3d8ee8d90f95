/*
 * Turns raw request bodies into the typed structs of requests.h. Each public parser starts with
 * parse_object. It then reads fields through member, string_member, version_member and
 * optional_bool, each of which fails with a bad_request naming the field. Finally it applies the
 * validation.h normalizers. The first failure is returned at once and the rest of the body is not
 * read. The add-member and remove-member bodies, and each project entry of an account deletion,
 * share reencryption_from. nlohmann::json parsing runs with exceptions turned off.
 */
#include "relay/routes/requests.h"

#include <nlohmann/json.hpp>

#include "relay/routes/validation.h"

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

// Arrays, strings, numbers and null parse as valid JSON but are refused by the object check, so
// every caller can look up named fields.
[[nodiscard]] std::expected<json, ApiError> parse_object(std::string_view body) {
  // Parsing without exceptions: a malformed body yields a discarded value.
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(bad_request("The request body is not valid JSON."));
  }
  if (!value.is_object()) {
    return std::unexpected(bad_request("The request body must be a JSON object."));
  }
  return value;
}

// The result points into object and is valid only while that json value lives.
[[nodiscard]] std::expected<const json*, ApiError> member(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) {
    return std::unexpected(bad_request("The field \"" + std::string(name) + "\" is missing."));
  }
  return &*found;
}

[[nodiscard]] std::expected<std::string, ApiError> string_member(const json& object,
                                                                 const char* name) {
  auto value = member(object, name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(
        bad_request("The field \"" + std::string(name) + "\" must be a string."));
  }
  // get_ref reads the stored string without conversion, and returning by value copies it out of
  // the json tree.
  return (*value)->get_ref<const std::string&>();
}

// An optional boolean member: absent is nullopt, anything but true/false is refused.
[[nodiscard]] std::expected<std::optional<bool>, ApiError> optional_bool(const json& object,
                                                                         const char* name) {
  auto found = object.find(name);
  // An absent field is an empty optional, which is kept distinct from false so PATCH bodies can
  // leave a setting unchanged.
  if (found == object.end()) return std::optional<bool>();
  if (!found->is_boolean()) {
    return std::unexpected(
        bad_request("The field \"" + std::string(name) + "\" must be true or false."));
  }
  return std::optional<bool>(found->get<bool>());
}

// "expected_version": an integer the client read as the project's encryption_version.
[[nodiscard]] std::expected<std::int64_t, ApiError> version_member(const json& object) {
  auto version = member(object, "expected_version");
  if (!version) return std::unexpected(version.error());
  // nlohmann parses 3.0 as a floating-point number, so only literals written without a fraction or
  // exponent pass.
  if (!(*version)->is_number_integer()) {
    return std::unexpected(bad_request("The field \"expected_version\" must be an integer."));
  }
  return (*version)->get<std::int64_t>();
}

// Declared ahead because parse_reencryption calls it before its definition below.
[[nodiscard]] std::expected<ReencryptionBody, ApiError> reencryption_from(const json* object,
                                                                          bool with_person);

[[nodiscard]] std::expected<ReencryptionBody, ApiError> parse_reencryption(std::string_view body,
                                                                           bool with_person) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  return reencryption_from(&*object, with_person);
}

std::expected<ReencryptionBody, ApiError> reencryption_from(const json* object, bool with_person) {
  ReencryptionBody out;
  // Without with_person, any "person_id" in the body is ignored and out.person_id stays nullopt.
  if (with_person) {
    auto person = string_member(*object, "person_id");
    if (!person) return std::unexpected(person.error());
    out.person_id = std::move(*person);
  }
  auto version = version_member(*object);
  if (!version) return std::unexpected(version.error());
  out.expected_version = *version;
  auto keys = member(*object, "keys");
  if (!keys) return std::unexpected(keys.error());
  // An empty object is accepted and gives an empty map. check_reencryption then passes it only for
  // a project with no stored values.
  if (!(*keys)->is_object()) {
    return std::unexpected(bad_request("The field \"keys\" must be an object."));
  }
  for (const auto& [name, ciphertext] : (*keys)->items()) {
    if (!ciphertext.is_string()) {
      return std::unexpected(
          bad_request("Every entry of the field \"keys\" must be a ciphertext string."));
    }
    // JSON object keys become map keys, and any non-string entry has already failed the whole
    // body.
    out.keys.emplace(name, ciphertext.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<RegisterBody, ApiError> parse_register_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  // Both fields must be present strings before either is normalized, so a missing email is
  // reported ahead of a bad key.
  auto email = string_member(*object, "email");
  if (!email) return std::unexpected(email.error());
  auto key = string_member(*object, "public_key");
  if (!key) return std::unexpected(key.error());
  auto normalized = normalize_email(*email);
  if (!normalized) return std::unexpected(normalized.error());
  auto canonical = canonical_public_key(*key);
  if (!canonical) return std::unexpected(canonical.error());
  return RegisterBody{std::move(*normalized), std::move(*canonical)};
}

std::expected<CreateProjectBody, ApiError> parse_create_project_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto name = string_member(*object, "name");
  if (!name) return std::unexpected(name.error());
  auto normalized = normalize_name(*name, "name", /*required=*/true);
  if (!normalized) return std::unexpected(normalized.error());
  return CreateProjectBody{std::move(*normalized)};
}

std::expected<PutValueBody, ApiError> parse_put_value_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  // The ciphertext is taken as any string here. Its recipient count is checked later against the
  // project's members.
  auto ciphertext = string_member(*object, "ciphertext");
  if (!ciphertext) return std::unexpected(ciphertext.error());
  auto version = version_member(*object);
  if (!version) return std::unexpected(version.error());
  return PutValueBody{std::move(*ciphertext), *version};
}

std::expected<DeleteValueBody, ApiError> parse_delete_value_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto version = version_member(*object);
  if (!version) return std::unexpected(version.error());
  return DeleteValueBody{*version};
}

// The two membership parsers differ only in whether "person_id" is required.
std::expected<ReencryptionBody, ApiError> parse_add_member_body(std::string_view body) {
  return parse_reencryption(body, /*with_person=*/true);
}

std::expected<ReencryptionBody, ApiError> parse_remove_member_body(std::string_view body) {
  return parse_reencryption(body, /*with_person=*/false);
}

std::expected<UpdateTeamBody, ApiError> parse_update_team_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  UpdateTeamBody out;
  // An absent name leaves the optional empty. A name that is present but null or not a string is
  // refused. A body of {} therefore parses with every field empty.
  if (object->contains("name")) {
    auto name = string_member(*object, "name");
    if (!name) return std::unexpected(name.error());
    auto normalized = normalize_name(*name, "name", /*required=*/true);
    if (!normalized) return std::unexpected(normalized.error());
    out.name = std::move(*normalized);
  }
  auto people = optional_bool(*object, "members_can_manage_people");
  if (!people) return std::unexpected(people.error());
  auto projects = optional_bool(*object, "members_can_manage_projects");
  if (!projects) return std::unexpected(projects.error());
  out.members_can_manage_people = *people;
  out.members_can_manage_projects = *projects;
  return out;
}

std::expected<MemberPermissionsBody, ApiError> parse_member_permissions_body(
    std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto people = optional_bool(*object, "can_manage_people");
  if (!people) return std::unexpected(people.error());
  auto projects = optional_bool(*object, "can_manage_projects");
  if (!projects) return std::unexpected(projects.error());
  return MemberPermissionsBody{*people, *projects};
}

std::expected<InviteBody, ApiError> parse_invite_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto email = string_member(*object, "email");
  if (!email) return std::unexpected(email.error());
  auto normalized = normalize_email(*email);
  if (!normalized) return std::unexpected(normalized.error());
  return InviteBody{std::move(*normalized)};
}

std::expected<AcceptInvitationBody, ApiError> parse_accept_invitation_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto token = string_member(*object, "token");
  if (!token) return std::unexpected(token.error());
  // Trims spaces, tabs and line breaks at both ends. Example: "  abc\n" gives first=2 and last=4,
  // so substr(2, 3) is "abc". A token of only whitespace is refused as empty.
  const std::size_t first = token->find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::unexpected(bad_request("The field \"token\" is empty."));
  const std::size_t last = token->find_last_not_of(" \t\r\n");
  return AcceptInvitationBody{token->substr(first, last - first + 1)};
}

std::expected<UpdatePersonBody, ApiError> parse_update_person_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto name = string_member(*object, "name");
  if (!name) return std::unexpected(name.error());
  // Unlike project and team names, this name is not required, so an empty value is allowed.
  auto normalized = normalize_name(*name, "name", /*required=*/false);
  if (!normalized) return std::unexpected(normalized.error());
  return UpdatePersonBody{std::move(*normalized)};
}

std::expected<RotateKeyBody, ApiError> parse_rotate_key_body(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto key = string_member(*object, "public_key");
  if (!key) return std::unexpected(key.error());
  auto canonical = canonical_public_key(*key);
  if (!canonical) return std::unexpected(canonical.error());
  return RotateKeyBody{std::move(*canonical)};
}

std::expected<DeleteAccountBody, ApiError> parse_delete_account_body(std::string_view body) {
  // A body that is empty or only whitespace is treated like {}: projects stays nullopt.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return DeleteAccountBody{};
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  DeleteAccountBody out;
  auto projects = object->find("projects");
  if (projects == object->end()) return out;
  if (!projects->is_object()) {
    return std::unexpected(bad_request("The field \"projects\" must be an object."));
  }
  // The map is engaged even when "projects" is {}, so an empty object stays distinct from an
  // absent field.
  out.projects.emplace();
  for (const auto& [id, entry] : projects->items()) {
    if (!entry.is_object()) {
      return std::unexpected(bad_request(
          "Every entry of the field \"projects\" must be an object with \"expected_version\" "
          "and \"keys\"."));
    }
    // Each entry takes the remove-member shape, so no "person_id" is read from it.
    auto reencryption = reencryption_from(&entry, /*with_person=*/false);
    if (!reencryption) return std::unexpected(reencryption.error());
    out.projects->emplace(id, std::move(*reencryption));
  }
  return out;
}

std::expected<void, ApiError> parse_empty_body(std::string_view body) {
  // A blank body passes. Anything else must be a JSON object, whose members are then not read.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  return {};
}

}  // namespace lockwell::relay_server
