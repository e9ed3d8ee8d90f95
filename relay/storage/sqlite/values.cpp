// SQLite statements for the values of projects and what people own.

#include "relay/storage/sqlite/sqlite_transaction.h"

namespace lockwell::relay_server::sqlite {

// Steps until step returns false; an error ends the loop after some rows may already have been
// visited. The views point into the current row and are invalidated by the next step, so visit
// must copy anything it keeps.
StorageResult<void> SqliteTransaction::each_value(std::string_view project_id,
                                                  const ValueVisitor& visit) {
  auto s = db_->prepare(
      "SELECT name, ciphertext, updated_at FROM project_values WHERE project_id = ?1 "
      "ORDER BY name");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id);
  for (;;) {
    auto more = s->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    visit(StoredValueView{s->text_view(0), s->text_view(1), s->text_view(2)});
  }
}

StorageResult<std::vector<std::string>> SqliteTransaction::value_names(
    std::string_view project_id) {
  auto s = db_->prepare("SELECT name FROM project_values WHERE project_id = ?1 ORDER BY name");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id);
  return all_rows(*s, [](const Statement& row) { return row.text(0); });
}

// count(*) always yields exactly one row, so only a step error is checked before column 0 is read.
StorageResult<std::int64_t> SqliteTransaction::value_count(std::string_view project_id) {
  auto s = db_->prepare("SELECT count(*) FROM project_values WHERE project_id = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return s->integer(0);
}

StorageResult<bool> SqliteTransaction::has_value(std::string_view project_id,
                                                 std::string_view name) {
  auto s = db_->prepare("SELECT 1 FROM project_values WHERE project_id = ?1 AND name = ?2");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id).bind(2, name);
  // true exactly when step finds a row.
  return s->step();
}

StorageResult<std::int64_t> SqliteTransaction::owned_project_count(std::string_view person_id) {
  return count("SELECT count(*) FROM projects WHERE owner_person_id = ?1", person_id);
}

StorageResult<std::int64_t> SqliteTransaction::owned_value_count(std::string_view person_id) {
  return count(
      "SELECT count(*) FROM project_values v JOIN projects p ON p.id = v.project_id "
      "WHERE p.owner_person_id = ?1",
      person_id);
}

// Worked example: the owner holds values with ciphertexts of 100 and 40 characters, and the 40 one
// is about to be replaced, so the sum is 100. coalesce turns the NULL sum of no rows into 0. This
// counts ciphertext length, not reply_bytes.
StorageResult<std::int64_t> SqliteTransaction::owned_value_bytes(std::string_view person_id,
                                                                 std::string_view project_id,
                                                                 std::string_view name) {
  // Ciphertexts are base64 (ASCII), so characters are bytes.
  auto s = db_->prepare(
      "SELECT coalesce(sum(length(v.ciphertext)), 0) FROM project_values v "
      "JOIN projects p ON p.id = v.project_id WHERE p.owner_person_id = ?1 "
      "AND NOT (v.project_id = ?2 AND v.name = ?3)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, person_id).bind(2, project_id).bind(3, name);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return s->integer(0);
}

// Shared by the single-key count queries: sql must bind its key as ?1 and return one integer row.
StorageResult<std::int64_t> SqliteTransaction::count(const char* sql, std::string_view key) {
  auto s = db_->prepare(sql);
  if (!s) return std::unexpected(s.error());
  s->bind(1, key);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return s->integer(0);
}

// reply_bytes is recomputed from this name and ciphertext on every write and replaced along with
// the ciphertext, which keeps stored_bytes in step with the rows.
StorageResult<void> SqliteTransaction::put_value(std::string_view project_id,
                                                 const StoredValue& v) {
  auto s = db_->prepare(
      "INSERT INTO project_values (project_id, name, ciphertext, updated_at, reply_bytes) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (project_id, name) DO UPDATE SET "
      "ciphertext = excluded.ciphertext, updated_at = excluded.updated_at, "
      "reply_bytes = excluded.reply_bytes");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id).bind(2, v.name).bind(3, v.ciphertext).bind(4, v.updated_at);
  s->bind(5, value_reply_bytes(v.name, v.ciphertext));
  return s->run();
}

// Sums the reply_bytes stored by put_value; coalesce yields 0 for a project without values.
StorageResult<std::int64_t> SqliteTransaction::stored_bytes(std::string_view project_id) {
  auto s = db_->prepare(
      "SELECT coalesce(sum(reply_bytes), 0) FROM project_values WHERE project_id = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id);
  auto row = s->step();
  if (!row) return std::unexpected(row.error());
  return s->integer(0);
}

StorageResult<bool> SqliteTransaction::delete_value(std::string_view project_id,
                                                    std::string_view name) {
  auto s = db_->prepare("DELETE FROM project_values WHERE project_id = ?1 AND name = ?2");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id).bind(2, name);
  if (auto ok = s->run(); !ok) return std::unexpected(ok.error());
  // Read straight after the delete on the same connection, so it reports whether this statement
  // removed a row.
  return sqlite3_changes(db_->handle()) > 0;
}

}  // namespace lockwell::relay_server::sqlite
