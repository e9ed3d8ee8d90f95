// Projects and their stored values.

#include "relay/routes/json_text.h"
#include "relay/routes/reencryption.h"
#include "relay/routes/requests.h"
#include "relay/routes/route_support.h"
#include "relay/routes/validation.h"
#include "relay/storage/ids.h"
#include "relay/storage/limits.h"

namespace lockwell::relay_server {

using nlohmann::json;

json project_json(const ProjectRecord& project) {
  return {{"id", project.id},
          {"name", project.name},
          {"owner_person_id", project.owner_person_id},
          {"team_id", project.team_id}};
}

std::expected<ProjectRecord, ApiError> project_for_member(Context& context,
                                                          const std::string& project_id) {
  auto project = context.tx.project_of_member(project_id, context.caller->id);
  if (!project) return std::unexpected(from_storage(project.error()));
  if (!*project) return std::unexpected(project_not_found());
  return std::move(**project);
}

// Each project with how many members and values it has, so that a list can say so without a
// request per project.
Outcome handle_list_projects(Context& context) {
  LW_TRY(projects, context.tx.projects_of(context.caller->id));
  json list = json::array();
  for (const auto& project : projects) {
    LW_TRY(members, context.tx.project_members(project.id));
    LW_TRY(values, context.tx.value_count(project.id));
    json item = project_json(project);
    item["member_count"] = members.size();
    item["value_count"] = values;
    list.push_back(std::move(item));
  }
  return Reply{200, {{"projects", std::move(list)}}};
}

// A new project lives in the caller's own team (the one they administer), with the caller as
// owner and only member.
Outcome handle_create_project(Context& context) {
  LW_REQUIRE(body, parse_create_project_body(context.body));
  LW_TRY(own_team, context.tx.own_team_of(context.caller->id));
  if (!own_team) return std::unexpected(storage_failure());
  LW_TRY(owned, context.tx.owned_project_count(context.caller->id));
  if (owned >= context.settings.max_projects_per_person) {
    return std::unexpected(ApiError{403, "project_limit_reached",
                                    "You own as many projects as this relay allows (" +
                                        std::to_string(context.settings.max_projects_per_person) +
                                        "). Delete one you no longer need."});
  }
  ProjectRecord project{new_id(), body.name, context.caller->id, own_team->id, 1};
  LW_CHECK(context.tx.insert_project(project));
  LW_CHECK(context.tx.add_project_member(project.id, context.caller->id));
  return Reply{201, {{"project", project_json(project)}}};
}

Outcome handle_project_detail(Context& context) {
  LW_REQUIRE(project, project_for_member(context, context.params[0]));
  LW_TRY(members, context.tx.project_members(project.id));
  json list = json::array();
  for (const auto& m : members) {
    list.push_back({{"person_id", m.person_id},
                    {"email", m.email},
                    {"name", m.name},
                    {"public_key", m.public_key}});
  }
  json project_body = project_json(project);
  project_body["encryption_version"] = project.encryption_version;
  return Reply{200, {{"project", std::move(project_body)}, {"members", std::move(list)}}};
}

// The owner, the team's admin and members allowed to manage the team's projects (personally or
// through the team switch) may delete a project they are a member of.
Outcome handle_delete_project(Context& context) {
  LW_REQUIRE(project, project_for_member(context, context.params[0]));
  LW_ENSURE(parse_empty_body(context.body));
  if (project.owner_person_id != context.caller->id) {
    auto access = team_for_member(context, project.team_id);
    if (!access && access.error().status != 404) return std::unexpected(access.error());
    if (!access || !access->can_manage_projects) {
      return std::unexpected(
          ApiError{403, "forbidden",
                   "Only the project's owner, the team's admin or a member allowed to manage the "
                   "team's projects can delete it."});
    }
  }
  LW_CHECK(context.tx.delete_project(project.id));
  return Reply{200, {{"deleted", project_json(project)}}};
}

// The list is the largest reply the relay sends (up to kMaxProjectBytes), so it is written as
// JSON text straight from the rows, into a buffer sized from the stored reply bytes up front: at
// most one copy of it is ever held. The members are in the order a serialized tree has them.
namespace {

// Writes the value-list reply as the rows arrive, so that the list is held once, as its text.
class ValueListWriter final : public ValueListSink {
 public:
  void project(const ProjectRecord& project, std::int64_t stored_bytes) override {
    text_.reserve(static_cast<std::size_t>(stored_bytes) + 64);
    text_ += "{\"encryption_version\":";
    text_ += std::to_string(project.encryption_version);
    text_ += ",\"keys\":[";
  }
  void value(const StoredValueView& value) override {
    text_ += first_ ? "{\"ciphertext\":" : ",{\"ciphertext\":";
    first_ = false;
    append_json_string(value.ciphertext, text_);
    text_ += ",\"name\":";
    append_json_string(value.name, text_);
    text_ += ",\"updated_at\":";
    append_json_string(value.updated_at, text_);
    text_ += '}';
  }
  std::string finish() && {
    text_ += "]}";
    return std::move(text_);
  }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace

Outcome handle_list_values(Context& context) {
  ValueListWriter writer;
  LW_TRY(access, context.tx.values_for_token(context.token, context.params[0], writer));
  switch (access) {
    case ValueListAccess::kUnknownToken:
      return std::unexpected(unauthorized());
    case ValueListAccess::kNotMember:
      return std::unexpected(project_not_found());
    case ValueListAccess::kListed:
      break;
  }
  Reply reply;
  reply.text = std::move(writer).finish();
  return reply;
}

// The project's owner may hold at most max_bytes_per_person of ciphertext over all their
// projects, whoever stores it. Summing the stored bytes reads every value, so it is done only
// when the values' count could reach the limit at all. Value writes to different projects do
// not wait for each other (TxMode::kProjectWrite), so writes in flight at the same moment may
// each pass the limit by one ciphertext.
[[nodiscard]] static std::expected<void, ApiError> check_owner_storage(Context& context,
                                                                       const ProjectRecord& project,
                                                                       std::string_view name,
                                                                       std::size_t adding) {
  const std::int64_t limit = context.settings.max_bytes_per_person;
  LW_TRY(count, context.tx.owned_value_count(project.owner_person_id));
  const std::int64_t most = count * static_cast<std::int64_t>(kMaxCiphertextBytes);
  if (most + static_cast<std::int64_t>(adding) <= limit) return {};
  LW_TRY(stored, context.tx.owned_value_bytes(project.owner_person_id, project.id, name));
  if (stored + static_cast<std::int64_t>(adding) <= limit) return {};
  return std::unexpected(
      ApiError{507, "storage_limit_reached",
               "The project's owner has used all the storage this relay allows one person. Delete "
               "values or projects they no longer need."});
}

// A value write carries the encryption_version the client read before encrypting. A version
// older than the project's last membership change means the ciphertext may be encrypted to
// someone who has left, or miss someone who joined or changed key: refused, and the client
// re-reads the members. A version the project never had is refused the same way.
[[nodiscard]] std::expected<void, ApiError> check_write_version(const ProjectRecord& project,
                                                                std::int64_t expected_version) {
  if (expected_version < project.members_version || expected_version > project.encryption_version) {
    return std::unexpected(members_changed());
  }
  return {};
}

// Every accepted value write moves the version on, so a membership change or account deletion
// that re-encrypted the older values gets "version_conflict" instead of overwriting this one.
[[nodiscard]] std::expected<std::int64_t, ApiError> next_version(Context& context,
                                                                 const ProjectRecord& project) {
  const std::int64_t version = project.encryption_version + 1;
  auto ok = context.tx.set_encryption_version(project.id, version);
  if (!ok) return std::unexpected(from_storage(ok.error()));
  return version;
}

// Any member may store a value, encrypted to the members as they were at expected_version.
Outcome handle_put_value(Context& context) {
  const std::string& name = context.params[1];
  LW_REQUIRE(project, project_for_member(context, context.params[0]));
  LW_REQUIRE(body, parse_put_value_body(context.body));
  LW_ENSURE(check_value_name(name));
  LW_REQUIRE(recipients, ciphertext_recipients(body.ciphertext));
  LW_ENSURE(check_write_version(project, body.expected_version));
  LW_TRY(members, context.tx.project_members(project.id));
  if (recipients < members.size()) return std::unexpected(too_few_recipients());
  LW_TRY(exists, context.tx.has_value(project.id, name));
  if (!exists) {
    LW_TRY(count, context.tx.value_count(project.id));
    if (static_cast<std::size_t>(count) >= kMaxValuesPerProject) {
      return std::unexpected(
          ApiError{422, "too_many_values", "A project can hold at most 5000 values."});
    }
  }
  LW_ENSURE(check_owner_storage(context, project, name, body.ciphertext.size()));
  LW_TRY(bytes_before, context.tx.stored_bytes(project.id));
  const StoredValue value{name, std::move(body.ciphertext), now_iso8601()};
  LW_CHECK(context.tx.put_value(project.id, value));
  LW_ENSURE(check_project_size(context.tx, project.id, bytes_before));
  LW_REQUIRE(version, next_version(context, project));
  json reply = {{"key", {{"name", value.name}, {"updated_at", value.updated_at}}}};
  reply["encryption_version"] = version;
  return Reply{200, std::move(reply)};
}

Outcome handle_delete_value(Context& context) {
  const std::string& name = context.params[1];
  LW_REQUIRE(project, project_for_member(context, context.params[0]));
  LW_REQUIRE(body, parse_delete_value_body(context.body));
  LW_ENSURE(check_write_version(project, body.expected_version));
  LW_TRY(deleted, context.tx.delete_value(project.id, name));
  if (!deleted) return std::unexpected(not_found("This project has no value of that name."));
  LW_REQUIRE(version, next_version(context, project));
  return Reply{200, {{"deleted", {{"name", name}}}, {"encryption_version", version}}};
}

}  // namespace lockwell::relay_server
