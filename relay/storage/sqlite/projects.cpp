// SQLite statements for projects and their members.

#include "relay/storage/sqlite/sqlite_transaction.h"

namespace lockwell::relay_server::sqlite {

// Reads by column position, so every SELECT passed to it must list id, name, owner_person_id,
// team_id, encryption_version and members_version in that order. A NULL text column reads as empty
// and a NULL integer as 0.
ProjectRecord project_from(const Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.integer(5)};
}

// created_at comes from now_iso8601 here, not from the record. A duplicate id, or an unknown team
// or owner, fails at run as kConstraint.
StorageResult<void> SqliteTransaction::insert_project(const ProjectRecord& p) {
  auto s = db_->prepare(
      "INSERT INTO projects (id, team_id, owner_person_id, name, encryption_version, "
      "members_version, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, p.id).bind(2, p.team_id).bind(3, p.owner_person_id).bind(4, p.name);
  s->bind(5, p.encryption_version).bind(6, p.members_version).bind(7, now_iso8601());
  return s->run();
}

// id is the primary key, so at most one row matches; a missing project is nullopt, not an error.
StorageResult<std::optional<ProjectRecord>> SqliteTransaction::project_by_id(std::string_view id) {
  auto s = db_->prepare(
      "SELECT id, name, owner_person_id, team_id, encryption_version, members_version "
      "FROM projects WHERE id = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, id);
  return first_row(*s, project_from);
}

StorageResult<std::vector<ProjectRecord>> SqliteTransaction::projects_of(
    std::string_view person_id) {
  // NOCASE folds only ASCII letters. p.id breaks ties, so projects with equal names keep a fixed
  // order.
  auto s = db_->prepare(
      "SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
      "p.members_version "
      "FROM projects p JOIN project_members m ON m.project_id = p.id "
      "WHERE m.person_id = ?1 ORDER BY p.name COLLATE NOCASE, p.id");
  if (!s) return std::unexpected(s.error());
  s->bind(1, person_id);
  return all_rows(*s, project_from);
}

StorageResult<bool> SqliteTransaction::is_project_member(std::string_view project_id,
                                                         std::string_view person_id) {
  auto s = db_->prepare("SELECT 1 FROM project_members WHERE project_id = ?1 AND person_id = ?2");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id).bind(2, person_id);
  // One step decides: true if the pair has a row. The statement resets when s leaves scope, so
  // stopping mid-result is fine.
  return s->step();
}

// Returns nullopt both when the project is missing and when person_id is not a member, so callers
// cannot tell which case happened.
StorageResult<std::optional<ProjectRecord>> SqliteTransaction::project_of_member(
    std::string_view project_id, std::string_view person_id) {
  auto s = db_->prepare(
      "SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
      "p.members_version FROM projects p JOIN project_members m ON m.project_id = p.id "
      "WHERE p.id = ?1 AND m.person_id = ?2");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id).bind(2, person_id);
  return first_row(*s, project_from);
}

StorageResult<std::vector<ProjectMember>> SqliteTransaction::project_members(
    std::string_view project_id) {
  // Members come in rowid order of their membership rows, which follows the order they were added.
  auto s = db_->prepare(
      "SELECT p.id, p.email, p.name, p.public_key FROM project_members m "
      "JOIN people p ON p.id = m.person_id WHERE m.project_id = ?1 ORDER BY m.rowid");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id);
  return all_rows(*s, [](const Statement& row) {
    return ProjectMember{row.text(0), row.text(1), row.text(2), row.text(3)};
  });
}

StorageResult<void> SqliteTransaction::add_project_member(std::string_view project_id,
                                                          std::string_view person_id) {
  // OR IGNORE makes re-adding a member a successful no-op. It does not cover foreign keys, so an
  // unknown project or person still fails.
  return run_with(*db_,
                  "INSERT OR IGNORE INTO project_members (project_id, person_id) VALUES (?1, ?2)",
                  project_id, person_id);
}

StorageResult<void> SqliteTransaction::remove_project_member(std::string_view project_id,
                                                             std::string_view person_id) {
  // Deleting a non-member removes nothing and still succeeds.
  return run_with(*db_, "DELETE FROM project_members WHERE project_id = ?1 AND person_id = ?2",
                  project_id, person_id);
}

// An unknown project_id updates nothing and still succeeds. The version is stored as given,
// without any check against the old one.
StorageResult<void> SqliteTransaction::set_encryption_version(std::string_view project_id,
                                                              std::int64_t version) {
  auto s = db_->prepare("UPDATE projects SET encryption_version = ?2 WHERE id = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id).bind(2, version);
  return s->run();
}

// Same contract as set_encryption_version, applied to members_version.
StorageResult<void> SqliteTransaction::set_members_version(std::string_view project_id,
                                                           std::int64_t version) {
  auto s = db_->prepare("UPDATE projects SET members_version = ?2 WHERE id = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id).bind(2, version);
  return s->run();
}

// Member and value rows go with the project through ON DELETE CASCADE, which relies on open
// turning foreign_keys on. An unknown id deletes nothing and still succeeds.
StorageResult<void> SqliteTransaction::delete_project(std::string_view project_id) {
  auto s = db_->prepare("DELETE FROM projects WHERE id = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, project_id);
  return s->run();
}

}  // namespace lockwell::relay_server::sqlite
