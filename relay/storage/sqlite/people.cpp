// SQLite statements for people and their tokens.

#include "relay/storage/sqlite/sqlite_transaction.h"

namespace lockwell::relay_server::sqlite {

StorageResult<std::optional<PersonRecord>> SqliteTransaction::person_by_id(std::string_view id) {
  // person_where binds the id as ?1 and keeps only the first row.
  return person_where("SELECT id, email, public_key, name FROM people WHERE id = ?1", id);
}

StorageResult<std::optional<PersonRecord>> SqliteTransaction::person_by_token(
    const TokenHash& hash) {
  // The token hash is bound as a blob, the same form insert_token stores.
  auto s = db_->prepare(
      "SELECT p.id, p.email, p.public_key, p.name FROM tokens t JOIN people p ON p.id = "
      "t.person_id WHERE t.hash = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind_blob(1, hash);
  return first_row(*s, person_from);
}

StorageResult<std::optional<PersonRecord>> SqliteTransaction::person_by_email_key(
    std::string_view key) {
  return person_where("SELECT id, email, public_key, name FROM people WHERE email_key = ?1", key);
}

StorageResult<std::optional<PersonRecord>> SqliteTransaction::person_by_public_key(
    std::string_view key) {
  return person_where("SELECT id, email, public_key, name FROM people WHERE public_key = ?1", key);
}

StorageResult<void> SqliteTransaction::insert_person(const PersonRecord& p,
                                                     std::string_view email_key) {
  // email_key is stored for person_by_email_key but is not part of PersonRecord; created_at is
  // stamped with now_iso8601 below.
  auto s = db_->prepare(
      "INSERT INTO people (id, email, email_key, public_key, name, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, p.id).bind(2, p.email).bind(3, email_key).bind(4, p.public_key).bind(5, p.name);
  s->bind(6, now_iso8601());
  return s->run();
}

StorageResult<void> SqliteTransaction::insert_token(std::string_view person_id,
                                                    const TokenHash& hash) {
  // The hash goes in as a blob, which is how person_by_token later matches it.
  auto s = db_->prepare("INSERT INTO tokens (hash, person_id, created_at) VALUES (?1, ?2, ?3)");
  if (!s) return std::unexpected(s.error());
  s->bind_blob(1, hash).bind(2, person_id).bind(3, now_iso8601());
  return s->run();
}

StorageResult<void> SqliteTransaction::set_person_name(std::string_view id, std::string_view name) {
  // run_with binds its arguments to ?1, ?2 in order, so id is ?1 although it appears second in the
  // SQL.
  return run_with(*db_, "UPDATE people SET name = ?2 WHERE id = ?1", id, name);
}

StorageResult<void> SqliteTransaction::set_public_key(std::string_view id, std::string_view key) {
  return run_with(*db_, "UPDATE people SET public_key = ?2 WHERE id = ?1", id, key);
}

StorageResult<void> SqliteTransaction::delete_person(std::string_view id) {
  // Succeeds even when no person has this id.
  return run_with(*db_, "DELETE FROM people WHERE id = ?1", id);
}

// Shared by the lookups that match one text key: the key is always bound to ?1 and at most one
// person comes back.
StorageResult<std::optional<PersonRecord>> SqliteTransaction::person_where(const char* sql,
                                                                           std::string_view key) {
  auto s = db_->prepare(sql);
  if (!s) return std::unexpected(s.error());
  s->bind(1, key);
  return first_row(*s, person_from);
}
PersonRecord SqliteTransaction::person_from(const Statement& s) {
  // Reads id, email, public_key, name by position, the order in which every people SELECT in this
  // file lists them.
  return {s.text(0), s.text(1), s.text(2), s.text(3)};
}

}  // namespace lockwell::relay_server::sqlite
