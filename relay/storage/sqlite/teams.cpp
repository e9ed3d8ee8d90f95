#include "relay/storage/sqlite/sqlite_team_queries.h"

#include <algorithm>

namespace lockwell::relay_server::sqlite {
namespace {

InvitationRecord invitation_from(const Statement& s) {
  InvitationRecord out{s.text(0), s.text(1), s.text(2), {}, s.text(4), s.text(5), s.text(6)};
  const auto hash = s.blob(3);
  if (hash.size() == out.token_hash.size()) std::ranges::copy(hash, out.token_hash.begin());
  return out;
}

}  // namespace

TeamRecord team_from(const Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.integer(3) != 0, s.integer(4) != 0};
}

ProjectRecord project_from(const Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4), s.integer(5)};
}

StorageResult<void> set_person_name(Connection& db, std::string_view id, std::string_view name) {
  return run_with(db, "UPDATE people SET name = ?2 WHERE id = ?1", id, name);
}

StorageResult<void> set_public_key(Connection& db, std::string_view id, std::string_view key) {
  return run_with(db, "UPDATE people SET public_key = ?2 WHERE id = ?1", id, key);
}

StorageResult<void> delete_person(Connection& db, std::string_view id) {
  return run_with(db, "DELETE FROM people WHERE id = ?1", id);
}

StorageResult<std::vector<TeamOfPerson>> teams_of(Connection& db, std::string_view person_id) {
  auto s = db.prepare(
      "SELECT t.id, t.name, t.admin_person_id, t.members_can_manage_people, "
      "t.members_can_manage_projects, m.role FROM team_members m JOIN teams t ON t.id = m.team_id "
      "WHERE m.person_id = ?1 ORDER BY m.joined_at, m.rowid");
  if (!s) return std::unexpected(s.error());
  s->bind(1, person_id);
  return all_rows(*s, [](const Statement& row) {
    return TeamOfPerson{team_from(row),
                        row.text(5) == "admin" ? TeamRole::kAdmin : TeamRole::kMember};
  });
}

StorageResult<std::vector<TeamRecord>> teams_administered_by(Connection& db,
                                                             std::string_view person_id) {
  auto s = db.prepare(
      "SELECT id, name, admin_person_id, members_can_manage_people, members_can_manage_projects "
      "FROM teams WHERE admin_person_id = ?1 ORDER BY created_at, id");
  if (!s) return std::unexpected(s.error());
  s->bind(1, person_id);
  return all_rows(*s, team_from);
}

StorageResult<void> update_team(Connection& db, const TeamRecord& t) {
  auto s = db.prepare(
      "UPDATE teams SET name = ?2, members_can_manage_people = ?3, "
      "members_can_manage_projects = ?4 WHERE id = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, t.id).bind(2, t.name);
  s->bind(3, std::int64_t{t.members_can_manage_people});
  s->bind(4, std::int64_t{t.members_can_manage_projects});
  return s->run();
}

StorageResult<void> remove_team_member(Connection& db, std::string_view team_id,
                                       std::string_view person_id) {
  return run_with(db, "DELETE FROM team_members WHERE team_id = ?1 AND person_id = ?2", team_id,
                  person_id);
}

StorageResult<void> set_team_admin(Connection& db, std::string_view team_id,
                                   std::string_view person_id) {
  auto ok = run_with(db, "UPDATE teams SET admin_person_id = ?2 WHERE id = ?1", team_id, person_id);
  if (!ok) return ok;
  return run_with(db,
                  "UPDATE team_members SET role = 'admin' WHERE team_id = ?1 AND person_id = ?2",
                  team_id, person_id);
}

StorageResult<void> delete_team(Connection& db, std::string_view id) {
  return run_with(db, "DELETE FROM teams WHERE id = ?1", id);
}

StorageResult<std::vector<TeamMemberRecord>> team_members(Connection& db,
                                                          std::string_view team_id) {
  auto s = db.prepare(
      "SELECT p.id, p.email, p.name, m.role, m.can_manage_people, m.can_manage_projects "
      "FROM team_members m JOIN people p ON p.id = m.person_id WHERE m.team_id = ?1 "
      "ORDER BY m.joined_at, m.rowid");
  if (!s) return std::unexpected(s.error());
  s->bind(1, team_id);
  return all_rows(*s, [](const Statement& row) {
    return TeamMemberRecord{
        row.text(0),         row.text(1),
        row.text(2),         row.text(3) == "admin" ? TeamRole::kAdmin : TeamRole::kMember,
        row.integer(4) != 0, row.integer(5) != 0};
  });
}

StorageResult<std::vector<ProjectRecord>> projects_in_team(Connection& db,
                                                           std::string_view team_id) {
  auto s = db.prepare(
      "SELECT id, name, owner_person_id, team_id, encryption_version, members_version "
      "FROM projects "
      "WHERE team_id = ?1 ORDER BY name COLLATE NOCASE, id");
  if (!s) return std::unexpected(s.error());
  s->bind(1, team_id);
  return all_rows(*s, project_from);
}

StorageResult<void> put_invitation(Connection& db, const InvitationRecord& i) {
  auto s = db.prepare(
      "INSERT INTO invitations (team_id, email_key, email, token_hash, invited_by, created_at, "
      "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (team_id, email_key) DO "
      "UPDATE SET email = excluded.email, token_hash = excluded.token_hash, "
      "invited_by = excluded.invited_by, created_at = excluded.created_at, "
      "expires_at = excluded.expires_at");
  if (!s) return std::unexpected(s.error());
  s->bind(1, i.team_id).bind(2, i.email_key).bind(3, i.email).bind_blob(4, i.token_hash);
  s->bind(5, i.invited_by).bind(6, i.created_at).bind(7, i.expires_at);
  return s->run();
}

StorageResult<std::optional<InvitationRecord>> invitation_by_token(Connection& db,
                                                                   const TokenHash& hash) {
  auto s = db.prepare(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE token_hash = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind_blob(1, hash);
  return first_row(*s, invitation_from);
}

StorageResult<std::vector<InvitationRecord>> invitations_for(Connection& db,
                                                             std::string_view email_key) {
  auto s = db.prepare(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE email_key = ?1 ORDER BY created_at, team_id");
  if (!s) return std::unexpected(s.error());
  s->bind(1, email_key);
  return all_rows(*s, invitation_from);
}

StorageResult<std::vector<InvitationRecord>> pending_invitations(Connection& db,
                                                                 std::string_view team_id,
                                                                 std::string_view now) {
  auto s = db.prepare(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE team_id = ?1 AND expires_at > ?2 ORDER BY email_key");
  if (!s) return std::unexpected(s.error());
  s->bind(1, team_id).bind(2, now);
  return all_rows(*s, invitation_from);
}

StorageResult<bool> delete_invitation(Connection& db, std::string_view team_id,
                                      std::string_view email_key) {
  auto ok = run_with(db, "DELETE FROM invitations WHERE team_id = ?1 AND email_key = ?2", team_id,
                     email_key);
  if (!ok) return std::unexpected(ok.error());
  return sqlite3_changes(db.handle()) > 0;
}

StorageResult<void> delete_invitations_for(Connection& db, std::string_view email_key) {
  return run_with(db, "DELETE FROM invitations WHERE email_key = ?1", email_key);
}

}  // namespace lockwell::relay_server::sqlite
