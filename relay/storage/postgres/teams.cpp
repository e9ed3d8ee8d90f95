// PostgreSQL statements for teams, their members and invitations.

#include <algorithm>
#include <string>

#include "relay/storage/postgres/pg_transaction.h"

namespace lockwell::relay_server::pg {
namespace {

// Columns: id, name, admin_person_id, members_can_manage_people, members_can_manage_projects.
// teams_of reads its role from column 5, just after these, so it can reuse this reader on the same
// row.
TeamRecord team_from(const Rows& r, int i) {
  return {r.text(i, 0), r.text(i, 1), r.text(i, 2), r.boolean(i, 3), r.boolean(i, 4)};
}

InvitationRecord invitation_from(const Rows& r, int i) {
  // Follows the SELECT order team_id, email_key, email, token_hash, invited_by, created_at,
  // expires_at; the {} leaves token_hash value-initialized until column 3 is checked below.
  InvitationRecord out{r.text(i, 0), r.text(i, 1), r.text(i, 2), {},
                       r.text(i, 4), r.text(i, 5), r.text(i, 6)};
  const auto hash = r.bytes(i, 3);
  // The stored bytes are copied only when their length matches the fixed TokenHash size; otherwise
  // the record keeps the value-initialized hash.
  if (hash.size() == out.token_hash.size()) std::ranges::copy(hash, out.token_hash.begin());
  return out;
}

TeamRole role_from(const std::string& text) {
  // Any text other than "admin", including an unknown role, maps to kMember; put_team_member
  // writes the matching "admin" or "member".
  return text == "admin" ? TeamRole::kAdmin : TeamRole::kMember;
}

}  // namespace

StorageResult<void> PgTransaction::insert_team(const TeamRecord& t) {
  // The flags go through Param::boolean; created_at is stamped here and teams_administered_by
  // later sorts by it.
  return run(
      "INSERT INTO teams (id, name, admin_person_id, members_can_manage_people, "
      "members_can_manage_projects, created_at) VALUES ($1, $2, $3, $4, $5, $6)",
      {t.id, t.name, t.admin_person_id, Param::boolean(t.members_can_manage_people),
       Param::boolean(t.members_can_manage_projects), now_iso8601()});
}

StorageResult<std::optional<TeamRecord>> PgTransaction::team_by_id(std::string_view id) {
  return one(
      "SELECT id, name, admin_person_id, members_can_manage_people, "
      "members_can_manage_projects FROM teams WHERE id = $1",
      {id}, team_from);
}

StorageResult<std::optional<TeamRecord>> PgTransaction::own_team_of(std::string_view person_id) {
  // The join keeps only teams where the admin also has a membership row. Among several teams this
  // person administers, the earliest joined_at wins, and seq decides between equal timestamps.
  return one(
      // The one they joined first: a team passed on to them later is never their own.
      "SELECT t.id, t.name, t.admin_person_id, t.members_can_manage_people, "
      "t.members_can_manage_projects FROM teams t JOIN team_members m ON m.team_id = t.id "
      "AND m.person_id = t.admin_person_id WHERE t.admin_person_id = $1 "
      "ORDER BY m.joined_at, m.seq LIMIT 1",
      {person_id}, team_from);
}

StorageResult<void> PgTransaction::put_team_member(const TeamMembership& m) {
  // Upsert keyed by (team_id, person_id): an existing row gets the new role and flags but keeps
  // its joined_at, so the member keeps their place in every ORDER BY m.joined_at listing. Only new
  // rows get joined_at = now.
  return run(
      "INSERT INTO team_members (team_id, person_id, role, can_manage_people, "
      "can_manage_projects, joined_at) VALUES ($1, $2, $3, $4, $5, $6) "
      "ON CONFLICT (team_id, person_id) DO UPDATE SET role = excluded.role, "
      "can_manage_people = excluded.can_manage_people, "
      "can_manage_projects = excluded.can_manage_projects",
      {m.team_id, m.person_id, m.role == TeamRole::kAdmin ? "admin" : "member",
       Param::boolean(m.can_manage_people), Param::boolean(m.can_manage_projects), now_iso8601()});
}

StorageResult<std::optional<TeamMembership>> PgTransaction::team_membership(
    std::string_view team_id, std::string_view person_id) {
  return one(
      "SELECT role, can_manage_people, can_manage_projects FROM team_members "
      "WHERE team_id = $1 AND person_id = $2",
      {team_id, person_id}, [&](const Rows& r, int i) {
        // The lambda captures team_id and person_id by reference; one calls it before this method
        // returns, so the views are still valid. The ids come from the arguments, not from
        // columns.
        return TeamMembership{std::string(team_id), std::string(person_id), role_from(r.text(i, 0)),
                              r.boolean(i, 1), r.boolean(i, 2)};
      });
}

StorageResult<void> PgTransaction::remove_team_member(std::string_view team_id,
                                                      std::string_view person_id) {
  // A missing membership deletes nothing and is not an error.
  return run("DELETE FROM team_members WHERE team_id = $1 AND person_id = $2",
             {team_id, person_id});
}

StorageResult<void> PgTransaction::set_team_admin(std::string_view team_id,
                                                  std::string_view person_id) {
  // Sets the team's admin first and returns at once if that fails, so the role UPDATE never runs
  // alone.
  auto ok = run("UPDATE teams SET admin_person_id = $2 WHERE id = $1", {team_id, person_id});
  if (!ok) return ok;
  // Only an existing membership row is updated, and the previous admin's row is left as it is.
  return run("UPDATE team_members SET role = 'admin' WHERE team_id = $1 AND person_id = $2",
             {team_id, person_id});
}

StorageResult<bool> PgTransaction::share_a_team(std::string_view a, std::string_view b) {
  // The self-join pairs two memberships of the same team; LIMIT 1 stops at the first pair, since
  // exists needs just one row. When a equals b, any membership of a gives true.
  return exists(
      "SELECT 1 FROM team_members x JOIN team_members y ON x.team_id = y.team_id "
      "WHERE x.person_id = $1 AND y.person_id = $2 LIMIT 1",
      {a, b});
}

StorageResult<std::vector<TeamOfPerson>> PgTransaction::teams_of(std::string_view person_id) {
  return many(
      "SELECT t.id, t.name, t.admin_person_id, t.members_can_manage_people, "
      "t.members_can_manage_projects, m.role FROM team_members m JOIN teams t ON "
      "t.id = m.team_id WHERE m.person_id = $1 ORDER BY m.joined_at, m.seq",
      {person_id}, [](const Rows& r, int i) {
        // Column 5 is m.role, placed after the five team columns that team_from reads.
        return TeamOfPerson{team_from(r, i), role_from(r.text(i, 5))};
      });
}

StorageResult<std::vector<TeamRecord>> PgTransaction::teams_administered_by(
    std::string_view person_id) {
  // created_at, stamped by insert_team, orders teams oldest first; id breaks ties between equal
  // timestamps.
  return many(
      "SELECT id, name, admin_person_id, members_can_manage_people, "
      "members_can_manage_projects FROM teams WHERE admin_person_id = $1 "
      "ORDER BY created_at, id",
      {person_id}, team_from);
}

StorageResult<void> PgTransaction::update_team(const TeamRecord& t) {
  // admin_person_id is not touched here; set_team_admin changes it.
  return run(
      "UPDATE teams SET name = $2, members_can_manage_people = $3, "
      "members_can_manage_projects = $4 WHERE id = $1",
      {t.id, t.name, Param::boolean(t.members_can_manage_people),
       Param::boolean(t.members_can_manage_projects)});
}

StorageResult<void> PgTransaction::delete_team(std::string_view id) {
  return run("DELETE FROM teams WHERE id = $1", {id});
}

StorageResult<std::vector<TeamMemberRecord>> PgTransaction::team_members(std::string_view team_id) {
  return many(
      "SELECT p.id, p.email, p.name, m.role, m.can_manage_people, m.can_manage_projects "
      "FROM team_members m JOIN people p ON p.id = m.person_id WHERE m.team_id = $1 "
      "ORDER BY m.joined_at, m.seq",
      {team_id}, [](const Rows& r, int i) {
        // Same join order as teams_of, so members come out in joining order with seq as the
        // tie-breaker.
        return TeamMemberRecord{r.text(i, 0),    r.text(i, 1),
                                r.text(i, 2),    role_from(r.text(i, 3)),
                                r.boolean(i, 4), r.boolean(i, 5)};
      });
}

StorageResult<std::vector<ProjectRecord>> PgTransaction::projects_in_team(
    std::string_view team_id) {
  // Sorted the same way as projects_of: lower(name), then id.
  return many(
      "SELECT id, name, owner_person_id, team_id, encryption_version, members_version "
      "FROM projects WHERE team_id = $1 ORDER BY lower(name), id",
      {team_id}, project_from);
}

// Invitations.
StorageResult<void> PgTransaction::put_invitation(const InvitationRecord& i) {
  // Upsert keyed by (team_id, email_key): inviting the same address to the same team again
  // replaces the token hash, inviter and both timestamps, so the earlier token no longer finds the
  // invitation through invitation_by_token.
  return run(
      "INSERT INTO invitations (team_id, email_key, email, token_hash, invited_by, "
      "created_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
      "ON CONFLICT (team_id, email_key) DO UPDATE SET email = excluded.email, "
      "token_hash = excluded.token_hash, invited_by = excluded.invited_by, "
      "created_at = excluded.created_at, expires_at = excluded.expires_at",
      {i.team_id, i.email_key, i.email, Param::bytes(i.token_hash), i.invited_by, i.created_at,
       i.expires_at});
}

StorageResult<std::optional<InvitationRecord>> PgTransaction::invitation_by_token(
    const TokenHash& hash) {
  // The hash is sent as raw bytes through Param::bytes, the same form put_invitation stores.
  return one(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE token_hash = $1",
      {Param::bytes(hash)}, invitation_from);
}

StorageResult<std::vector<InvitationRecord>> PgTransaction::invitations_for(
    std::string_view email_key) {
  // Returns invitations from every team, expired ones included; pending_invitations is the one
  // that filters by expiry.
  return many(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE email_key = $1 ORDER BY created_at, team_id",
      {email_key}, invitation_from);
}

StorageResult<std::vector<InvitationRecord>> PgTransaction::pending_invitations(
    std::string_view team_id, std::string_view now) {
  // Only rows whose expires_at is later than the caller's now are kept; one that expires exactly
  // at now is left out.
  return many(
      "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
      "FROM invitations WHERE team_id = $1 AND expires_at > $2 ORDER BY email_key",
      {team_id, now}, invitation_from);
}

StorageResult<bool> PgTransaction::delete_invitation(std::string_view team_id,
                                                     std::string_view email_key) {
  // changed reports whether a row was actually deleted, so the caller learns if there was an
  // invitation.
  return changed("DELETE FROM invitations WHERE team_id = $1 AND email_key = $2",
                 {team_id, email_key});
}

StorageResult<void> PgTransaction::delete_invitations_for(std::string_view email_key) {
  // Deletes this address's invitations in every team at once.
  return run("DELETE FROM invitations WHERE email_key = $1", {email_key});
}
}  // namespace lockwell::relay_server::pg
