// SQLite statements for teams, their members and invitations.

#include <algorithm>

#include "relay/storage/sqlite/sqlite_transaction.h"

namespace lockwell::relay_server::sqlite {
namespace {

// Reads the columns in the order every invitation SELECT in this file lists them. The token hash
// blob is copied only when its length matches TokenHash exactly; otherwise token_hash keeps its
// value-initialized contents instead of a partial or overlong copy.
InvitationRecord invitation_from(const Statement& s) {
  InvitationRecord out{s.text(0), s.text(1), s.text(2), {}, s.text(4), s.text(5), s.text(6)};
  const auto hash = s.blob(3);
  if (hash.size() == out.token_hash.size()) std::ranges::copy(hash, out.token_hash.begin());
  return out;
}

}  // namespace

// Expects id, name, admin, then the two switches as columns 0 to 4, and treats any nonzero integer
// as true. teams_of reuses it with the role at column 5, so those five columns must keep this
// order in every query that calls it.
TeamRecord team_from(const Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.integer(3) != 0, s.integer(4) != 0};
}

// created_at is taken from the clock here, not from the record. teams_administered_by sorts by it.
// The switches are stored as 0 or 1.
StorageResult<void> SqliteTransaction::insert_team(const TeamRecord& t) {
  auto s = db_->prepare(
      "INSERT INTO teams (id, name, admin_person_id, members_can_manage_people, "
      "members_can_manage_projects, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!s) return std::unexpected(s.error());
  s->bind(1, t.id).bind(2, t.name).bind(3, t.admin_person_id);
  s->bind(4, std::int64_t{t.members_can_manage_people});
  s->bind(5, std::int64_t{t.members_can_manage_projects}).bind(6, now_iso8601());
  return s->run();
}

StorageResult<std::optional<TeamRecord>> SqliteTransaction::team_by_id(std::string_view id) {
  return team_where(
      "SELECT id, name, admin_person_id, members_can_manage_people, "
      "members_can_manage_projects FROM teams WHERE id = ?1",
      id);
}

// Binds key as ?1 and maps the first row with team_from, giving an empty optional when no row
// matches. sql must select team_from's five columns in order.
StorageResult<std::optional<TeamRecord>> SqliteTransaction::team_where(const char* sql,
                                                                       std::string_view key) {
  auto s = db_->prepare(sql);
  if (!s) return std::unexpected(s.error());
  s->bind(1, key);
  return first_row(*s, team_from);
}

// The inner join skips any team the person administers without a membership row. rowid breaks ties
// between memberships stamped with the same joined_at text.
StorageResult<std::optional<TeamRecord>> SqliteTransaction::own_team_of(
    std::string_view person_id) {
  // The one they joined first: a team passed on to them later is never their own.
  return team_where(
      "SELECT t.id, t.name, t.admin_person_id, t.members_can_manage_people, "
      "t.members_can_manage_projects FROM teams t JOIN team_members m ON m.team_id = t.id "
      "AND m.person_id = t.admin_person_id WHERE t.admin_person_id = ?1 "
      "ORDER BY m.joined_at, m.rowid LIMIT 1",
      person_id);
}

// On conflict only the role and the switches are rewritten and joined_at keeps its first value, so
// re-putting a member does not move them in the join-ordered lists. Role is stored as the text
// admin or member.
StorageResult<void> SqliteTransaction::put_team_member(const TeamMembership& m) {
  auto s = db_->prepare(
      "INSERT INTO team_members (team_id, person_id, role, can_manage_people, "
      "can_manage_projects, joined_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (team_id, person_id) DO UPDATE SET role = excluded.role, "
      "can_manage_people = excluded.can_manage_people, "
      "can_manage_projects = excluded.can_manage_projects");
  if (!s) return std::unexpected(s.error());
  s->bind(1, m.team_id).bind(2, m.person_id);
  s->bind(3, m.role == TeamRole::kAdmin ? "admin" : "member");
  s->bind(4, std::int64_t{m.can_manage_people}).bind(5, std::int64_t{m.can_manage_projects});
  s->bind(6, now_iso8601());
  return s->run();
}

// The ids in the result echo the arguments rather than being read back. Any stored role text other
// than admin maps to kMember.
StorageResult<std::optional<TeamMembership>> SqliteTransaction::team_membership(
    std::string_view team_id, std::string_view person_id) {
  auto s = db_->prepare(
      "SELECT role, can_manage_people, can_manage_projects FROM team_members "
      "WHERE team_id = ?1 AND person_id = ?2");
  if (!s) return std::unexpected(s.error());
  s->bind(1, team_id).bind(2, person_id);
  return first_row(*s, [&](const Statement& row) {
    return TeamMembership{std::string(team_id), std::string(person_id),
                          row.text(0) == "admin" ? TeamRole::kAdmin : TeamRole::kMember,
                          row.integer(1) != 0, row.integer(2) != 0};
  });
}

StorageResult<void> SqliteTransaction::remove_team_member(std::string_view team_id,
                                                          std::string_view person_id) {
  // Deleting no row is not an error, which gives the no-op the interface promises for non-members.
  return run_with(*db_, "DELETE FROM team_members WHERE team_id = ?1 AND person_id = ?2", team_id,
                  person_id);
}

// Self-join of memberships on team. step reports whether a row exists, and LIMIT 1 stops at the
// first shared team. With a equal to b it is true for anyone in at least one team.
StorageResult<bool> SqliteTransaction::share_a_team(std::string_view a, std::string_view b) {
  auto s = db_->prepare(
      "SELECT 1 FROM team_members x JOIN team_members y ON x.team_id = y.team_id "
      "WHERE x.person_id = ?1 AND y.person_id = ?2 LIMIT 1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, a).bind(2, b);
  return s->step();
}

StorageResult<std::vector<TeamOfPerson>> SqliteTransaction::teams_of(std::string_view person_id) {
  auto s = db_->prepare(
      "SELECT t.id, t.name, t.admin_person_id, t.members_can_manage_people, "
      "t.members_can_manage_projects, m.role FROM team_members m JOIN teams t ON t.id = m.team_id "
      "WHERE m.person_id = ?1 ORDER BY m.joined_at, m.rowid");
  if (!s) return std::unexpected(s.error());
  s->bind(1, person_id);
  // Column 5 is this person's membership role, which is separate from whether they are the team's
  // admin_person_id.
  return all_rows(*s, [](const Statement& row) {
    return TeamOfPerson{team_from(row),
                        row.text(5) == "admin" ? TeamRole::kAdmin : TeamRole::kMember};
  });
}

// Goes by teams.admin_person_id alone, so it also lists teams where the admin has no membership
// row; id breaks ties in created_at.
StorageResult<std::vector<TeamRecord>> SqliteTransaction::teams_administered_by(
    std::string_view person_id) {
  auto s = db_->prepare(
      "SELECT id, name, admin_person_id, members_can_manage_people, members_can_manage_projects "
      "FROM teams WHERE admin_person_id = ?1 ORDER BY created_at, id");
  if (!s) return std::unexpected(s.error());
  s->bind(1, person_id);
  return all_rows(*s, team_from);
}

// admin_person_id is not written here; only set_team_admin changes it.
StorageResult<void> SqliteTransaction::update_team(const TeamRecord& t) {
  auto s = db_->prepare(
      "UPDATE teams SET name = ?2, members_can_manage_people = ?3, "
      "members_can_manage_projects = ?4 WHERE id = ?1");
  if (!s) return std::unexpected(s.error());
  s->bind(1, t.id).bind(2, t.name);
  s->bind(3, std::int64_t{t.members_can_manage_people});
  s->bind(4, std::int64_t{t.members_can_manage_projects});
  return s->run();
}

// Two statements: if the first fails the role is left unchanged. If the person has no membership
// row, the second UPDATE matches nothing, so the team points at them while no role is set.
StorageResult<void> SqliteTransaction::set_team_admin(std::string_view team_id,
                                                      std::string_view person_id) {
  auto ok =
      run_with(*db_, "UPDATE teams SET admin_person_id = ?2 WHERE id = ?1", team_id, person_id);
  if (!ok) return ok;
  return run_with(*db_,
                  "UPDATE team_members SET role = 'admin' WHERE team_id = ?1 AND person_id = ?2",
                  team_id, person_id);
}

StorageResult<void> SqliteTransaction::delete_team(std::string_view id) {
  return run_with(*db_, "DELETE FROM teams WHERE id = ?1", id);
}

StorageResult<std::vector<TeamMemberRecord>> SqliteTransaction::team_members(
    std::string_view team_id) {
  // Inner join with people: a membership whose person row is absent does not appear in the roster.
  auto s = db_->prepare(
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

StorageResult<std::vector<ProjectRecord>> SqliteTransaction::projects_in_team(
    std::string_view team_id) {
  auto s = db_->prepare(
      "SELECT id, name, owner_person_id, team_id, encryption_version, members_version "
      "FROM projects "
      "WHERE team_id = ?1 ORDER BY name COLLATE NOCASE, id");
  if (!s) return std::unexpected(s.error());
  s->bind(1, team_id);
  return all_rows(*s, project_from);
}

// Upserts on team and address, overwriting token_hash, so the earlier link's token no longer finds
// it. Unlike put_team_member, created_at is replaced too.
StorageResult<void> SqliteTransaction::put_invitation(const InvitationRecord& i) {
  auto s = db_->prepare(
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

StorageResult<std::optional<InvitationRecord>> SqliteTransaction::invitation_by_token(
    const TokenHash& hash) {
  auto s = db_->prepare(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE token_hash = ?1");
  if (!s) return std::unexpected(s.error());
  // Matched as raw bytes of the blob, so the hash must be bound with bind_blob on both write and
  // lookup.
  s->bind_blob(1, hash);
  return first_row(*s, invitation_from);
}

StorageResult<std::vector<InvitationRecord>> SqliteTransaction::invitations_for(
    std::string_view email_key) {
  auto s = db_->prepare(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE email_key = ?1 ORDER BY created_at, team_id");
  if (!s) return std::unexpected(s.error());
  s->bind(1, email_key);
  return all_rows(*s, invitation_from);
}

StorageResult<std::vector<InvitationRecord>> SqliteTransaction::pending_invitations(
    std::string_view team_id, std::string_view now) {
  // A plain text comparison, which holds as time order only because both sides use the fixed-width
  // ISO 8601 form. An invitation whose expires_at equals now is left out.
  auto s = db_->prepare(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE team_id = ?1 AND expires_at > ?2 ORDER BY email_key");
  if (!s) return std::unexpected(s.error());
  s->bind(1, team_id).bind(2, now);
  return all_rows(*s, invitation_from);
}

StorageResult<bool> SqliteTransaction::delete_invitation(std::string_view team_id,
                                                         std::string_view email_key) {
  auto ok = run_with(*db_, "DELETE FROM invitations WHERE team_id = ?1 AND email_key = ?2", team_id,
                     email_key);
  // sqlite3_changes counts the rows changed by the latest statement on this connection, so it must
  // be read right after this delete with no other statement in between.
  if (!ok) return std::unexpected(ok.error());
  return sqlite3_changes(db_->handle()) > 0;
}

StorageResult<void> SqliteTransaction::delete_invitations_for(std::string_view email_key) {
  // Clears the address's invitations in every team, expired ones included.
  return run_with(*db_, "DELETE FROM invitations WHERE email_key = ?1", email_key);
}

}  // namespace lockwell::relay_server::sqlite
