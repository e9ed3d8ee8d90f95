// PostgreSQL statements for people and their tokens.

#include "relay/storage/postgres/pg_transaction.h"

namespace lockwell::relay_server::pg {
namespace {

// Maps the columns in SELECT order (id, email, public_key, name); every query below must select
// them in that order.
PersonRecord person_from(const Rows& r, int i) {
  return {r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3)};
}

}  // namespace

StorageResult<std::optional<PersonRecord>> PgTransaction::person_by_id(std::string_view id) {
  return one("SELECT id, email, public_key, name FROM people WHERE id = $1", {id}, person_from);
}

// Matches on the stored hash only, never on a token. No row means attempt_once answers 401.
StorageResult<std::optional<PersonRecord>> PgTransaction::person_by_token(const TokenHash& hash) {
  return one(
      "SELECT p.id, p.email, p.public_key, p.name FROM tokens t JOIN people p ON p.id = "
      "t.person_id WHERE t.hash = $1",
      {Param::bytes(hash)}, person_from);
}

StorageResult<std::optional<PersonRecord>> PgTransaction::person_by_email_key(
    std::string_view key) {
  return one("SELECT id, email, public_key, name FROM people WHERE email_key = $1", {key},
             person_from);
}

StorageResult<std::optional<PersonRecord>> PgTransaction::person_by_public_key(
    std::string_view key) {
  return one("SELECT id, email, public_key, name FROM people WHERE public_key = $1", {key},
             person_from);
}

StorageResult<void> PgTransaction::insert_person(const PersonRecord& p,
                                                 std::string_view email_key) {
  // Stores the address as given along with its email_key; lookups use the key, and mail uses the
  // address.
  return run(
      "INSERT INTO people (id, email, email_key, public_key, name, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      {p.id, p.email, email_key, p.public_key, p.name, now_iso8601()});
}

StorageResult<void> PgTransaction::insert_token(std::string_view person_id, const TokenHash& hash) {
  // Only the SHA-256 hash is written, as bytes. The token text itself is never stored.
  return run("INSERT INTO tokens (hash, person_id, created_at) VALUES ($1, $2, $3)",
             {Param::bytes(hash), person_id, now_iso8601()});
}

StorageResult<void> PgTransaction::set_person_name(std::string_view id, std::string_view name) {
  return run("UPDATE people SET name = $2 WHERE id = $1", {id, name});
}

StorageResult<void> PgTransaction::set_public_key(std::string_view id, std::string_view key) {
  return run("UPDATE people SET public_key = $2 WHERE id = $1", {id, key});
}

StorageResult<void> PgTransaction::delete_person(std::string_view id) {
  return run("DELETE FROM people WHERE id = $1", {id});
}
}  // namespace lockwell::relay_server::pg
