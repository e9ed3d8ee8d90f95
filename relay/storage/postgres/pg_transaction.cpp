// PostgreSQL implementation of Transaction: the same statements as the SQLite one, in
// PostgreSQL's dialect ($n parameters, ON CONFLICT, sequence columns for joining order).

#include "relay/storage/postgres/pg_transaction.h"

#include <algorithm>

#include "relay/storage/postgres/pg_schema.h"

namespace lockwell::relay_server::pg {
namespace {

PersonRecord person_from(const Rows& r, int i) {
  return {r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3)};
}
TeamRecord team_from(const Rows& r, int i) {
  return {r.text(i, 0), r.text(i, 1), r.text(i, 2), r.boolean(i, 3), r.boolean(i, 4)};
}
ProjectRecord project_from(const Rows& r, int i) {
  return {r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.integer(i, 4), r.integer(i, 5)};
}
InvitationRecord invitation_from(const Rows& r, int i) {
  InvitationRecord out{r.text(i, 0), r.text(i, 1), r.text(i, 2), {},
                       r.text(i, 4), r.text(i, 5), r.text(i, 6)};
  const auto hash = r.bytes(i, 3);
  if (hash.size() == out.token_hash.size()) std::ranges::copy(hash, out.token_hash.begin());
  return out;
}
TeamRole role_from(const std::string& text) {
  return text == "admin" ? TeamRole::kAdmin : TeamRole::kMember;
}

class PgTransaction final : public Transaction {
 public:
  PgTransaction(std::unique_ptr<Connection> connection, bool read_only, bool holds_write_lock,
                GiveBack give_back)
      : db_(std::move(connection)),
        read_only_(read_only),
        holds_write_lock_(holds_write_lock),
        give_back_(std::move(give_back)) {}
  ~PgTransaction() override {
    if (open_ && !db_->finish("ROLLBACK", !read_only_)) db_.reset();  // state unknown: close it
    // The server drops a session's advisory locks with the session: a connection that cannot
    // release the lock is closed.
    if (holds_write_lock_ && db_ && !db_->exec(kReleaseWriteLock)) db_.reset();
    give_back_(std::move(db_));
  }

  // People.
  StorageResult<std::optional<PersonRecord>> person_by_id(std::string_view id) override {
    return one("SELECT id, email, public_key, name FROM people WHERE id = $1", {id}, person_from);
  }
  StorageResult<std::optional<PersonRecord>> person_by_token(const TokenHash& hash) override {
    return one(
        "SELECT p.id, p.email, p.public_key, p.name FROM tokens t JOIN people p ON p.id = "
        "t.person_id WHERE t.hash = $1",
        {Param::bytes(hash)}, person_from);
  }
  StorageResult<std::optional<PersonRecord>> person_by_email_key(std::string_view key) override {
    return one("SELECT id, email, public_key, name FROM people WHERE email_key = $1", {key},
               person_from);
  }
  StorageResult<std::optional<PersonRecord>> person_by_public_key(std::string_view key) override {
    return one("SELECT id, email, public_key, name FROM people WHERE public_key = $1", {key},
               person_from);
  }
  StorageResult<void> insert_person(const PersonRecord& p, std::string_view email_key) override {
    return run(
        "INSERT INTO people (id, email, email_key, public_key, name, created_at) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        {p.id, p.email, email_key, p.public_key, p.name, now_iso8601()});
  }
  StorageResult<void> insert_token(std::string_view person_id, const TokenHash& hash) override {
    return run("INSERT INTO tokens (hash, person_id, created_at) VALUES ($1, $2, $3)",
               {Param::bytes(hash), person_id, now_iso8601()});
  }
  StorageResult<void> set_person_name(std::string_view id, std::string_view name) override {
    return run("UPDATE people SET name = $2 WHERE id = $1", {id, name});
  }
  StorageResult<void> set_public_key(std::string_view id, std::string_view key) override {
    return run("UPDATE people SET public_key = $2 WHERE id = $1", {id, key});
  }
  StorageResult<void> delete_person(std::string_view id) override {
    return run("DELETE FROM people WHERE id = $1", {id});
  }

  // Teams.
  StorageResult<void> insert_team(const TeamRecord& t) override {
    return run(
        "INSERT INTO teams (id, name, admin_person_id, members_can_manage_people, "
        "members_can_manage_projects, created_at) VALUES ($1, $2, $3, $4, $5, $6)",
        {t.id, t.name, t.admin_person_id, Param::boolean(t.members_can_manage_people),
         Param::boolean(t.members_can_manage_projects), now_iso8601()});
  }
  StorageResult<std::optional<TeamRecord>> team_by_id(std::string_view id) override {
    return one(
        "SELECT id, name, admin_person_id, members_can_manage_people, "
        "members_can_manage_projects FROM teams WHERE id = $1",
        {id}, team_from);
  }
  StorageResult<std::optional<TeamRecord>> own_team_of(std::string_view person_id) override {
    return one(
        // The one they joined first: a team passed on to them later is never their own.
        "SELECT t.id, t.name, t.admin_person_id, t.members_can_manage_people, "
        "t.members_can_manage_projects FROM teams t JOIN team_members m ON m.team_id = t.id "
        "AND m.person_id = t.admin_person_id WHERE t.admin_person_id = $1 "
        "ORDER BY m.joined_at, m.seq LIMIT 1",
        {person_id}, team_from);
  }
  StorageResult<void> put_team_member(const TeamMembership& m) override {
    return run(
        "INSERT INTO team_members (team_id, person_id, role, can_manage_people, "
        "can_manage_projects, joined_at) VALUES ($1, $2, $3, $4, $5, $6) "
        "ON CONFLICT (team_id, person_id) DO UPDATE SET role = excluded.role, "
        "can_manage_people = excluded.can_manage_people, "
        "can_manage_projects = excluded.can_manage_projects",
        {m.team_id, m.person_id, m.role == TeamRole::kAdmin ? "admin" : "member",
         Param::boolean(m.can_manage_people), Param::boolean(m.can_manage_projects),
         now_iso8601()});
  }
  StorageResult<std::optional<TeamMembership>> team_membership(
      std::string_view team_id, std::string_view person_id) override {
    return one(
        "SELECT role, can_manage_people, can_manage_projects FROM team_members "
        "WHERE team_id = $1 AND person_id = $2",
        {team_id, person_id}, [&](const Rows& r, int i) {
          return TeamMembership{std::string(team_id), std::string(person_id),
                                role_from(r.text(i, 0)), r.boolean(i, 1), r.boolean(i, 2)};
        });
  }
  StorageResult<void> remove_team_member(std::string_view team_id,
                                         std::string_view person_id) override {
    return run("DELETE FROM team_members WHERE team_id = $1 AND person_id = $2",
               {team_id, person_id});
  }
  StorageResult<void> set_team_admin(std::string_view team_id,
                                     std::string_view person_id) override {
    auto ok = run("UPDATE teams SET admin_person_id = $2 WHERE id = $1", {team_id, person_id});
    if (!ok) return ok;
    return run("UPDATE team_members SET role = 'admin' WHERE team_id = $1 AND person_id = $2",
               {team_id, person_id});
  }
  StorageResult<bool> share_a_team(std::string_view a, std::string_view b) override {
    return exists(
        "SELECT 1 FROM team_members x JOIN team_members y ON x.team_id = y.team_id "
        "WHERE x.person_id = $1 AND y.person_id = $2 LIMIT 1",
        {a, b});
  }
  StorageResult<std::vector<TeamOfPerson>> teams_of(std::string_view person_id) override {
    return many(
        "SELECT t.id, t.name, t.admin_person_id, t.members_can_manage_people, "
        "t.members_can_manage_projects, m.role FROM team_members m JOIN teams t ON "
        "t.id = m.team_id WHERE m.person_id = $1 ORDER BY m.joined_at, m.seq",
        {person_id}, [](const Rows& r, int i) {
          return TeamOfPerson{team_from(r, i), role_from(r.text(i, 5))};
        });
  }
  StorageResult<std::vector<TeamRecord>> teams_administered_by(
      std::string_view person_id) override {
    return many(
        "SELECT id, name, admin_person_id, members_can_manage_people, "
        "members_can_manage_projects FROM teams WHERE admin_person_id = $1 "
        "ORDER BY created_at, id",
        {person_id}, team_from);
  }
  StorageResult<void> update_team(const TeamRecord& t) override {
    return run(
        "UPDATE teams SET name = $2, members_can_manage_people = $3, "
        "members_can_manage_projects = $4 WHERE id = $1",
        {t.id, t.name, Param::boolean(t.members_can_manage_people),
         Param::boolean(t.members_can_manage_projects)});
  }
  StorageResult<void> delete_team(std::string_view id) override {
    return run("DELETE FROM teams WHERE id = $1", {id});
  }
  StorageResult<std::vector<TeamMemberRecord>> team_members(std::string_view team_id) override {
    return many(
        "SELECT p.id, p.email, p.name, m.role, m.can_manage_people, m.can_manage_projects "
        "FROM team_members m JOIN people p ON p.id = m.person_id WHERE m.team_id = $1 "
        "ORDER BY m.joined_at, m.seq",
        {team_id}, [](const Rows& r, int i) {
          return TeamMemberRecord{r.text(i, 0),    r.text(i, 1),
                                  r.text(i, 2),    role_from(r.text(i, 3)),
                                  r.boolean(i, 4), r.boolean(i, 5)};
        });
  }
  StorageResult<std::vector<ProjectRecord>> projects_in_team(std::string_view team_id) override {
    return many(
        "SELECT id, name, owner_person_id, team_id, encryption_version, members_version "
        "FROM projects WHERE team_id = $1 ORDER BY lower(name), id",
        {team_id}, project_from);
  }

  // Invitations.
  StorageResult<void> put_invitation(const InvitationRecord& i) override {
    return run(
        "INSERT INTO invitations (team_id, email_key, email, token_hash, invited_by, "
        "created_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
        "ON CONFLICT (team_id, email_key) DO UPDATE SET email = excluded.email, "
        "token_hash = excluded.token_hash, invited_by = excluded.invited_by, "
        "created_at = excluded.created_at, expires_at = excluded.expires_at",
        {i.team_id, i.email_key, i.email, Param::bytes(i.token_hash), i.invited_by, i.created_at,
         i.expires_at});
  }
  StorageResult<std::optional<InvitationRecord>> invitation_by_token(
      const TokenHash& hash) override {
    return one(
        "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
        "FROM invitations WHERE token_hash = $1",
        {Param::bytes(hash)}, invitation_from);
  }
  StorageResult<std::vector<InvitationRecord>> invitations_for(
      std::string_view email_key) override {
    return many(
        "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
        "FROM invitations WHERE email_key = $1 ORDER BY created_at, team_id",
        {email_key}, invitation_from);
  }
  StorageResult<std::vector<InvitationRecord>> pending_invitations(std::string_view team_id,
                                                                   std::string_view now) override {
    return many(
        "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
        "FROM invitations WHERE team_id = $1 AND expires_at > $2 ORDER BY email_key",
        {team_id, now}, invitation_from);
  }
  StorageResult<bool> delete_invitation(std::string_view team_id,
                                        std::string_view email_key) override {
    return changed("DELETE FROM invitations WHERE team_id = $1 AND email_key = $2",
                   {team_id, email_key});
  }
  StorageResult<void> delete_invitations_for(std::string_view email_key) override {
    return run("DELETE FROM invitations WHERE email_key = $1", {email_key});
  }

  // Projects and their members.
  StorageResult<void> insert_project(const ProjectRecord& p) override {
    return run(
        "INSERT INTO projects (id, team_id, owner_person_id, name, encryption_version, "
        "members_version, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {p.id, p.team_id, p.owner_person_id, p.name, p.encryption_version, p.members_version,
         now_iso8601()});
  }
  StorageResult<std::optional<ProjectRecord>> project_by_id(std::string_view id) override {
    return one(
        "SELECT id, name, owner_person_id, team_id, encryption_version, members_version "
        "FROM projects WHERE id = $1",
        {id}, project_from);
  }
  StorageResult<std::vector<ProjectRecord>> projects_of(std::string_view person_id) override {
    return many(
        "SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
        "p.members_version FROM projects p JOIN project_members m ON m.project_id = p.id "
        "WHERE m.person_id = $1 ORDER BY lower(p.name), p.id",
        {person_id}, project_from);
  }
  StorageResult<bool> is_project_member(std::string_view project_id,
                                        std::string_view person_id) override {
    return exists("SELECT 1 FROM project_members WHERE project_id = $1 AND person_id = $2",
                  {project_id, person_id});
  }
  StorageResult<std::optional<ProjectRecord>> project_of_member(
      std::string_view project_id, std::string_view person_id) override {
    return one(
        "SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
        "p.members_version FROM projects p JOIN project_members m ON m.project_id = p.id "
        "WHERE p.id = $1 AND m.person_id = $2",
        {project_id, person_id}, project_from);
  }
  StorageResult<std::vector<ProjectMember>> project_members(std::string_view project_id) override {
    return many(
        "SELECT p.id, p.email, p.name, p.public_key FROM project_members m "
        "JOIN people p ON p.id = m.person_id WHERE m.project_id = $1 ORDER BY m.seq",
        {project_id}, [](const Rows& r, int i) {
          return ProjectMember{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3)};
        });
  }
  StorageResult<void> add_project_member(std::string_view project_id,
                                         std::string_view person_id) override {
    return run(
        "INSERT INTO project_members (project_id, person_id) VALUES ($1, $2) "
        "ON CONFLICT DO NOTHING",
        {project_id, person_id});
  }
  StorageResult<void> remove_project_member(std::string_view project_id,
                                            std::string_view person_id) override {
    return run("DELETE FROM project_members WHERE project_id = $1 AND person_id = $2",
               {project_id, person_id});
  }
  StorageResult<void> set_encryption_version(std::string_view project_id,
                                             std::int64_t version) override {
    return run("UPDATE projects SET encryption_version = $2 WHERE id = $1", {project_id, version});
  }
  StorageResult<void> set_members_version(std::string_view project_id,
                                          std::int64_t version) override {
    return run("UPDATE projects SET members_version = $2 WHERE id = $1", {project_id, version});
  }
  StorageResult<void> delete_project(std::string_view project_id) override {
    return run("DELETE FROM projects WHERE id = $1", {project_id});
  }

  // Values.
  StorageResult<void> each_value(std::string_view project_id, const ValueVisitor& visit) override {
    return db_->each_row(
        "SELECT name, ciphertext, updated_at FROM project_values WHERE project_id = $1 "
        "ORDER BY name",
        {project_id}, [&visit](const Rows& r, int i) {
          visit(StoredValueView{r.text_view(i, 0), r.text_view(i, 1), r.text_view(i, 2)});
        });
  }
  StorageResult<ValueListAccess> values_for_token(const TokenHash& token,
                                                  std::string_view project_id,
                                                  ValueListSink& sink) override {
    const Param params[] = {Param::bytes(token), project_id};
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
           if (r.is_null(i, 0)) {
             access = ValueListAccess::kNotMember;
             return;
           }
           access = ValueListAccess::kListed;
           sink.project(project_from(r, i), r.integer(i, 6));
         }},
        {"SELECT v.name, v.ciphertext, v.updated_at FROM project_values v WHERE v.project_id = "
         "$2 AND EXISTS (SELECT 1 FROM tokens t JOIN project_members m ON m.person_id = "
         "t.person_id WHERE t.hash = $1 AND m.project_id = $2) ORDER BY v.name",
         params,
         [&](const Rows& r, int i) {
           sink.value(StoredValueView{r.text_view(i, 0), r.text_view(i, 1), r.text_view(i, 2)});
         }},
    };
    // A read-only transaction ends in the same pipeline: it has nothing to make durable.
    auto done = db_->pipeline(steps, read_only_ ? "COMMIT" : nullptr);
    if (!done) return std::unexpected(done.error());
    if (read_only_) open_ = false;
    return access;
  }
  StorageResult<std::vector<std::string>> value_names(std::string_view project_id) override {
    return many("SELECT name FROM project_values WHERE project_id = $1 ORDER BY name", {project_id},
                [](const Rows& r, int i) { return r.text(i, 0); });
  }
  StorageResult<std::int64_t> value_count(std::string_view project_id) override {
    auto rows = db_->run("SELECT count(*) FROM project_values WHERE project_id = $1", {project_id});
    if (!rows) return std::unexpected(rows.error());
    return rows->integer(0, 0);
  }
  StorageResult<std::int64_t> owned_project_count(std::string_view person_id) override {
    return single("SELECT count(*) FROM projects WHERE owner_person_id = $1", {person_id});
  }
  StorageResult<std::int64_t> owned_value_count(std::string_view person_id) override {
    return single(
        "SELECT count(*) FROM project_values v JOIN projects p ON p.id = v.project_id "
        "WHERE p.owner_person_id = $1",
        {person_id});
  }
  StorageResult<std::int64_t> owned_value_bytes(std::string_view person_id,
                                                std::string_view project_id,
                                                std::string_view name) override {
    return single(
        "SELECT coalesce(sum(octet_length(v.ciphertext)), 0) FROM project_values v "
        "JOIN projects p ON p.id = v.project_id WHERE p.owner_person_id = $1 "
        "AND NOT (v.project_id = $2 AND v.name = $3)",
        {person_id, project_id, name});
  }
  StorageResult<std::int64_t> single(const char* sql, std::initializer_list<Param> params) {
    auto rows = db_->run(sql, params);
    if (!rows) return std::unexpected(rows.error());
    return rows->integer(0, 0);
  }
  StorageResult<bool> has_value(std::string_view project_id, std::string_view name) override {
    return exists("SELECT 1 FROM project_values WHERE project_id = $1 AND name = $2",
                  {project_id, name});
  }
  StorageResult<void> put_value(std::string_view project_id, const StoredValue& v) override {
    return run(
        "INSERT INTO project_values (project_id, name, ciphertext, updated_at, reply_bytes) "
        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (project_id, name) DO UPDATE SET "
        "ciphertext = excluded.ciphertext, updated_at = excluded.updated_at, "
        "reply_bytes = excluded.reply_bytes",
        {project_id, v.name, v.ciphertext, v.updated_at, value_reply_bytes(v.name, v.ciphertext)});
  }
  StorageResult<std::int64_t> stored_bytes(std::string_view project_id) override {
    auto rows = db_->run(
        "SELECT coalesce(sum(reply_bytes), 0)::BIGINT FROM project_values WHERE project_id = $1",
        {project_id});
    if (!rows) return std::unexpected(rows.error());
    return rows->integer(0, 0);
  }
  StorageResult<bool> delete_value(std::string_view project_id, std::string_view name) override {
    return changed("DELETE FROM project_values WHERE project_id = $1 AND name = $2",
                   {project_id, name});
  }

  StorageResult<void> commit() override {
    if (!open_) return {};  // ended with its last read
    // A failed COMMIT ends the transaction too (PostgreSQL rolls it back).
    open_ = false;
    // A read-only transaction has nothing to make durable and its answer is already read: its
    // COMMIT only ends the snapshot, so the request does not wait for it.
    if (read_only_) {
      if (!db_->finish("COMMIT", false)) db_.reset();
      return {};
    }
    return db_->finish("COMMIT", true);
  }

 private:
  StorageResult<void> run(const char* sql, std::initializer_list<Param> params) {
    auto rows = db_->run(sql, params);
    if (!rows) return std::unexpected(rows.error());
    return {};
  }
  StorageResult<bool> exists(const char* sql, std::initializer_list<Param> params) {
    auto rows = db_->run(sql, params);
    if (!rows) return std::unexpected(rows.error());
    return rows->size() > 0;
  }
  StorageResult<bool> changed(const char* sql, std::initializer_list<Param> params) {
    auto rows = db_->run(sql, params);
    if (!rows) return std::unexpected(rows.error());
    return rows->affected() > 0;
  }
  template <typename Read>
  auto one(const char* sql, std::initializer_list<Param> params, Read read)
      -> StorageResult<std::optional<std::invoke_result_t<Read&, const Rows&, int>>> {
    auto rows = db_->run(sql, params);
    if (!rows) return std::unexpected(rows.error());
    return first_row(*rows, read);
  }
  template <typename Read>
  auto many(const char* sql, std::initializer_list<Param> params, Read read)
      -> StorageResult<std::vector<std::invoke_result_t<Read&, const Rows&, int>>> {
    auto rows = db_->run(sql, params);
    if (!rows) return std::unexpected(rows.error());
    return all_rows(*rows, read);
  }

  std::unique_ptr<Connection> db_;
  const bool read_only_;
  const bool holds_write_lock_;
  GiveBack give_back_;
  bool open_ = true;
};

}  // namespace

std::unique_ptr<Transaction> make_transaction(std::unique_ptr<Connection> connection,
                                              bool read_only, bool holds_write_lock,
                                              GiveBack give_back) {
  return std::make_unique<PgTransaction>(std::move(connection), read_only, holds_write_lock,
                                         std::move(give_back));
}

}  // namespace lockwell::relay_server::pg
