// PostgreSQL statements for projects and their members.

#include "relay/storage/postgres/pg_transaction.h"

namespace lockwell::relay_server::pg {

// Columns are read by position, so every SELECT that feeds this must list id, name,
// owner_person_id, team_id, encryption_version, members_version in that order; insert_project
// names its columns and can list them differently.
ProjectRecord project_from(const Rows& r, int i) {
  return {r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.integer(i, 4), r.integer(i, 5)};
}

// created_at is stamped here with now_iso8601 rather than taken from the record; the named column
// list is why its order may differ from project_from's.
StorageResult<void> PgTransaction::insert_project(const ProjectRecord& p) {
  return run(
      "INSERT INTO projects (id, team_id, owner_person_id, name, encryption_version, "
      "members_version, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {p.id, p.team_id, p.owner_person_id, p.name, p.encryption_version, p.members_version,
       now_iso8601()});
}

// one hands the rows to first_row, so at most one record comes back for the exact id.
StorageResult<std::optional<ProjectRecord>> PgTransaction::project_by_id(std::string_view id) {
  return one(
      "SELECT id, name, owner_person_id, team_id, encryption_version, members_version "
      "FROM projects WHERE id = $1",
      {id}, project_from);
}

// Lists only projects the person is a member of through project_members. lower(name) sorts without
// regard to case; p.id then breaks ties, so "api" and "API" always come out in the order of their
// ids.
StorageResult<std::vector<ProjectRecord>> PgTransaction::projects_of(std::string_view person_id) {
  return many(
      "SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
      "p.members_version FROM projects p JOIN project_members m ON m.project_id = p.id "
      "WHERE m.person_id = $1 ORDER BY lower(p.name), p.id",
      {person_id}, project_from);
}

StorageResult<bool> PgTransaction::is_project_member(std::string_view project_id,
                                                     std::string_view person_id) {
  // exists is true as soon as the query returns any row.
  return exists("SELECT 1 FROM project_members WHERE project_id = $1 AND person_id = $2",
                {project_id, person_id});
}

StorageResult<std::optional<ProjectRecord>> PgTransaction::project_of_member(
    std::string_view project_id, std::string_view person_id) {
  // Checks membership and reads the project in one statement: nothing comes back both when the
  // project is missing and when the person is not in it.
  return one(
      "SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
      "p.members_version FROM projects p JOIN project_members m ON m.project_id = p.id "
      "WHERE p.id = $1 AND m.person_id = $2",
      {project_id, person_id}, project_from);
}

StorageResult<std::vector<ProjectMember>> PgTransaction::project_members(
    std::string_view project_id) {
  // m.seq is the order members were added. The inner join leaves out any membership whose person
  // row is missing.
  return many(
      "SELECT p.id, p.email, p.name, p.public_key FROM project_members m "
      "JOIN people p ON p.id = m.person_id WHERE m.project_id = $1 ORDER BY m.seq",
      {project_id}, [](const Rows& r, int i) {
        return ProjectMember{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3)};
      });
}

StorageResult<void> PgTransaction::add_project_member(std::string_view project_id,
                                                      std::string_view person_id) {
  // ON CONFLICT DO NOTHING makes adding an existing member a silent no-op, so the call can be
  // repeated.
  return run(
      "INSERT INTO project_members (project_id, person_id) VALUES ($1, $2) "
      "ON CONFLICT DO NOTHING",
      {project_id, person_id});
}

StorageResult<void> PgTransaction::remove_project_member(std::string_view project_id,
                                                         std::string_view person_id) {
  // Removing someone who is not a member deletes nothing and still succeeds, since run does not
  // look at affected rows.
  return run("DELETE FROM project_members WHERE project_id = $1 AND person_id = $2",
             {project_id, person_id});
}

StorageResult<void> PgTransaction::set_encryption_version(std::string_view project_id,
                                                          std::int64_t version) {
  // The parameters are {project_id, version}, so $1 is the id even though $2 appears first in the
  // SQL. A missing project changes no row and is not an error.
  return run("UPDATE projects SET encryption_version = $2 WHERE id = $1", {project_id, version});
}

StorageResult<void> PgTransaction::set_members_version(std::string_view project_id,
                                                       std::int64_t version) {
  return run("UPDATE projects SET members_version = $2 WHERE id = $1", {project_id, version});
}

StorageResult<void> PgTransaction::delete_project(std::string_view project_id) {
  // Succeeds even when no project has this id.
  return run("DELETE FROM projects WHERE id = $1", {project_id});
}
}  // namespace lockwell::relay_server::pg
