// PostgreSQL statements for the values of projects and what people own.

#include "relay/storage/postgres/pg_transaction.h"

namespace lockwell::relay_server::pg {

StorageResult<void> PgTransaction::each_value(std::string_view project_id,
                                              const ValueVisitor& visit) {
  // The visitor gets a StoredValueView built from text_view results rather than owned strings, so
  // a visitor that keeps a value should copy it.
  return db_->each_row(
      "SELECT name, ciphertext, updated_at FROM project_values WHERE project_id = $1 "
      "ORDER BY name",
      {project_id}, [&visit](const Rows& r, int i) {
        visit(StoredValueView{r.text_view(i, 0), r.text_view(i, 1), r.text_view(i, 2)});
      });
}

StorageResult<ValueListAccess> PgTransaction::values_for_token(const TokenHash& token,
                                                               std::string_view project_id,
                                                               ValueListSink& sink) {
  // Both statements share this array: $1 is the token hash, $2 the project id.
  const Param params[] = {Param::bytes(token), project_id};
  // Stays kUnknownToken when no token has this hash, since the first statement then returns no row
  // and its callback never runs.
  auto access = ValueListAccess::kUnknownToken;
  // Both statements check the token and the membership themselves, so that they can travel
  // together: the values of a project leave the database only for one of its members.
  const Connection::Step steps[] = {
      {"SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
       "p.members_version, (SELECT coalesce(sum(v.reply_bytes), 0)::BIGINT FROM "
       "project_values v WHERE v.project_id = p.id) FROM tokens t LEFT JOIN (project_members "
       "m JOIN projects p ON p.id = m.project_id) ON m.person_id = t.person_id AND "
       "m.project_id = $2 WHERE t.hash = $1",
       params,
       [&](const Rows& r, int i) {
         // A null id means the LEFT JOIN found no membership in this project for the token's
         // person: the token is known but yields no project.
         if (r.is_null(i, 0)) {
           access = ValueListAccess::kNotMember;
           return;
         }
         access = ValueListAccess::kListed;
         // Column 6 is the sum of reply_bytes over the project's values; coalesce makes it 0 for a
         // project without values.
         sink.project(project_from(r, i), r.integer(i, 6));
       }},
      {"SELECT v.name, v.ciphertext, v.updated_at FROM project_values v WHERE v.project_id = "
       "$2 AND EXISTS (SELECT 1 FROM tokens t JOIN project_members m ON m.person_id = "
       "t.person_id WHERE t.hash = $1 AND m.project_id = $2) ORDER BY v.name",
       params,
       [&](const Rows& r, int i) {
         // The EXISTS repeats the token and membership check, so for an unknown token or a
         // non-member this returns no rows and sink.value is never called.
         sink.value(StoredValueView{r.text_view(i, 0), r.text_view(i, 1), r.text_view(i, 2)});
       }},
  };
  // A read-only transaction ends in the same pipeline: it has nothing to make durable.
  auto done = db_->pipeline(steps, read_only_ ? "COMMIT" : nullptr);
  // On failure open_ stays true, so the destructor still sends ROLLBACK.
  if (!done) return std::unexpected(done.error());
  // The COMMIT already went out in the pipeline: marking the transaction closed makes commit()
  // return at once and keeps the destructor from rolling back.
  if (read_only_) open_ = false;
  return access;
}

StorageResult<std::vector<std::string>> PgTransaction::value_names(std::string_view project_id) {
  return many("SELECT name FROM project_values WHERE project_id = $1 ORDER BY name", {project_id},
              [](const Rows& r, int i) { return r.text(i, 0); });
}

StorageResult<std::int64_t> PgTransaction::value_count(std::string_view project_id) {
  // count(*) always yields one row, so reading row 0, column 0 is in range even for a project with
  // no values.
  auto rows = db_->run("SELECT count(*) FROM project_values WHERE project_id = $1", {project_id});
  if (!rows) return std::unexpected(rows.error());
  return rows->integer(0, 0);
}

StorageResult<std::int64_t> PgTransaction::owned_project_count(std::string_view person_id) {
  // Counts projects by owner, whether or not the owner is still a member.
  return single("SELECT count(*) FROM projects WHERE owner_person_id = $1", {person_id});
}

StorageResult<std::int64_t> PgTransaction::owned_value_count(std::string_view person_id) {
  // Counts values across every project the person owns.
  return single(
      "SELECT count(*) FROM project_values v JOIN projects p ON p.id = v.project_id "
      "WHERE p.owner_person_id = $1",
      {person_id});
}

StorageResult<std::int64_t> PgTransaction::owned_value_bytes(std::string_view person_id,
                                                             std::string_view project_id,
                                                             std::string_view name) {
  // Sums ciphertext lengths over the owner's projects, leaving out the one value (project_id,
  // name): with owned values of 100 and 40 bytes and the 40-byte one named, the result is 100. It
  // measures octet_length of the ciphertext, not the reply_bytes that stored_bytes adds up.
  return single(
      "SELECT coalesce(sum(octet_length(v.ciphertext)), 0) FROM project_values v "
      "JOIN projects p ON p.id = v.project_id WHERE p.owner_person_id = $1 "
      "AND NOT (v.project_id = $2 AND v.name = $3)",
      {person_id, project_id, name});
}

StorageResult<bool> PgTransaction::has_value(std::string_view project_id, std::string_view name) {
  return exists("SELECT 1 FROM project_values WHERE project_id = $1 AND name = $2",
                {project_id, name});
}

StorageResult<void> PgTransaction::put_value(std::string_view project_id, const StoredValue& v) {
  // Upsert on (project_id, name); reply_bytes is computed here by value_reply_bytes, so
  // stored_bytes and values_for_token only need to sum it.
  return run(
      "INSERT INTO project_values (project_id, name, ciphertext, updated_at, reply_bytes) "
      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (project_id, name) DO UPDATE SET "
      "ciphertext = excluded.ciphertext, updated_at = excluded.updated_at, "
      "reply_bytes = excluded.reply_bytes",
      {project_id, v.name, v.ciphertext, v.updated_at, value_reply_bytes(v.name, v.ciphertext)});
}

StorageResult<std::int64_t> PgTransaction::stored_bytes(std::string_view project_id) {
  // coalesce gives 0 for a project without values; the cast makes the column a BIGINT whatever
  // type sum returns, before integer(0, 0) reads it.
  auto rows = db_->run(
      "SELECT coalesce(sum(reply_bytes), 0)::BIGINT FROM project_values WHERE project_id = $1",
      {project_id});
  if (!rows) return std::unexpected(rows.error());
  return rows->integer(0, 0);
}

StorageResult<bool> PgTransaction::delete_value(std::string_view project_id,
                                                std::string_view name) {
  // changed is true only when a value was actually removed.
  return changed("DELETE FROM project_values WHERE project_id = $1 AND name = $2",
                 {project_id, name});
}
}  // namespace lockwell::relay_server::pg
