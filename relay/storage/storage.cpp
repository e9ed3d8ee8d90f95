/*
 * Holds the parts of storage that do not depend on the backend: the reply-size figure every
 * backend stores with a value, two value listings built only from virtual Transaction calls, and
 * choosing a backend from the database URL. The listings rely on each_value handing over one row
 * at a time. values copies the rows, while values_for_token runs the token and membership checks
 * before anything reaches the sink. A backend may override values_for_token, for example to do the
 * whole read in one round trip.
 */
#include "relay/storage/storage.h"

#include <nlohmann/json.hpp>

#include "relay/storage/postgres/pg_storage.h"
#include "relay/storage/sqlite/sqlite_storage.h"

namespace lockwell::relay_server {

// Worked example: name ab dumps to "ab" with its quotes (4 bytes), so a 100-byte ciphertext gives
// 4 + 100 + 64 = 168. A name a"b dumps to "a\"b" (6 bytes), because the escape counts too.
std::int64_t value_reply_bytes(std::string_view name, std::string_view ciphertext) {
  // The relay writes replies with nlohmann's dump: non-ASCII text raw, control characters,
  // quotes and backslashes escaped. A name is valid UTF-8 (checked before it is stored).
  const std::string quoted = nlohmann::json(std::string(name)).dump();
  return static_cast<std::int64_t>(quoted.size() + ciphertext.size() + 64);
}

// Each view is valid only until the next row is read, so every field is copied into owned strings
// before each_value moves on.
StorageResult<std::vector<StoredValue>> Transaction::values(std::string_view project_id) {
  std::vector<StoredValue> out;
  auto ok = each_value(project_id, [&out](const StoredValueView& v) {
    out.push_back(
        StoredValue{std::string(v.name), std::string(v.ciphertext), std::string(v.updated_at)});
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// The checks run in a fixed order (token, then membership, then size), and the sink hears nothing
// until both lookups pass. An error inside each_value can still leave the sink holding the project
// and some of its values.
StorageResult<ValueListAccess> Transaction::values_for_token(const TokenHash& token,
                                                             std::string_view project_id,
                                                             ValueListSink& sink) {
  auto person = person_by_token(token);
  if (!person) return std::unexpected(std::move(person.error()));
  if (!*person) return ValueListAccess::kUnknownToken;
  auto project = project_of_member(project_id, (*person)->id);
  if (!project) return std::unexpected(std::move(project.error()));
  if (!*project) return ValueListAccess::kNotMember;
  auto bytes = stored_bytes(project_id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  sink.project(**project, *bytes);
  auto listed = each_value(project_id, [&sink](const StoredValueView& v) { sink.value(v); });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return ValueListAccess::kListed;
}

StorageResult<std::unique_ptr<Storage>> open_storage(std::string_view url,
                                                     const StorageOptions& options) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.starts_with(kSqlite)) {
    std::string_view path = url.substr(kSqlite.size());
    // Accept the URL form sqlite:///abs/path as well as sqlite:/abs/path.
    if (path.starts_with("//")) path.remove_prefix(2);
    if (path.empty()) {
      return std::unexpected(StorageError{StorageError::Kind::kOther, "sqlite: needs a path"});
    }
    return sqlite::open_sqlite(std::string(path));
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return pg::open_postgres(url, options);
  }
  return std::unexpected(
      StorageError{StorageError::Kind::kOther,
                   "unknown database URL (expected sqlite:PATH or postgresql://...)"});
}

}  // namespace lockwell::relay_server
