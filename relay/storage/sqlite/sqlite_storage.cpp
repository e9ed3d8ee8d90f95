// SQLite implementation of Storage: one file, WAL journal, a small pool of connections so that
// readers on different threads never wait for each other; writers serialise on BEGIN IMMEDIATE,
// and within this process first on a mutex of their own.

#include "relay/storage/sqlite/sqlite_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "relay/storage/sqlite/sqlite_db.h"
#include "relay/storage/sqlite/sqlite_schema.h"
#include "relay/storage/sqlite/sqlite_team_queries.h"

namespace lockwell::relay_server::sqlite {
namespace {

static_assert(kMigrations.back().version == kSchemaVersion);

class SqliteStorage;

class SqliteTransaction final : public Transaction {
 public:
  SqliteTransaction(SqliteStorage& owner, std::unique_ptr<Connection> connection,
                    std::unique_lock<std::timed_mutex> write_turn)
      : owner_(owner), db_(std::move(connection)), write_turn_(std::move(write_turn)) {}
  ~SqliteTransaction() override;

  StorageResult<std::optional<PersonRecord>> person_by_id(std::string_view id) override {
    return person_where("SELECT id, email, public_key, name FROM people WHERE id = ?1", id);
  }
  StorageResult<std::optional<PersonRecord>> person_by_token(const TokenHash& hash) override {
    auto s = db_->prepare(
        "SELECT p.id, p.email, p.public_key, p.name FROM tokens t JOIN people p ON p.id = "
        "t.person_id WHERE t.hash = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind_blob(1, hash);
    return first_row(*s, person_from);
  }
  StorageResult<std::optional<PersonRecord>> person_by_email_key(std::string_view key) override {
    return person_where("SELECT id, email, public_key, name FROM people WHERE email_key = ?1", key);
  }
  StorageResult<std::optional<PersonRecord>> person_by_public_key(std::string_view key) override {
    return person_where("SELECT id, email, public_key, name FROM people WHERE public_key = ?1",
                        key);
  }
  StorageResult<void> insert_person(const PersonRecord& p, std::string_view email_key) override {
    auto s = db_->prepare(
        "INSERT INTO people (id, email, email_key, public_key, name, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, p.id).bind(2, p.email).bind(3, email_key).bind(4, p.public_key).bind(5, p.name);
    s->bind(6, now_iso8601());
    return s->run();
  }
  StorageResult<void> insert_token(std::string_view person_id, const TokenHash& hash) override {
    auto s = db_->prepare("INSERT INTO tokens (hash, person_id, created_at) VALUES (?1, ?2, ?3)");
    if (!s) return std::unexpected(s.error());
    s->bind_blob(1, hash).bind(2, person_id).bind(3, now_iso8601());
    return s->run();
  }

  StorageResult<void> insert_team(const TeamRecord& t) override {
    auto s = db_->prepare(
        "INSERT INTO teams (id, name, admin_person_id, members_can_manage_people, "
        "members_can_manage_projects, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, t.id).bind(2, t.name).bind(3, t.admin_person_id);
    s->bind(4, std::int64_t{t.members_can_manage_people});
    s->bind(5, std::int64_t{t.members_can_manage_projects}).bind(6, now_iso8601());
    return s->run();
  }
  StorageResult<std::optional<TeamRecord>> team_by_id(std::string_view id) override {
    return team_where(
        "SELECT id, name, admin_person_id, members_can_manage_people, "
        "members_can_manage_projects FROM teams WHERE id = ?1",
        id);
  }
  StorageResult<std::optional<TeamRecord>> team_where(const char* sql, std::string_view key) {
    auto s = db_->prepare(sql);
    if (!s) return std::unexpected(s.error());
    s->bind(1, key);
    return first_row(*s, team_from);
  }
  StorageResult<std::optional<TeamRecord>> own_team_of(std::string_view person_id) override {
    // The one they joined first: a team passed on to them later is never their own.
    return team_where(
        "SELECT t.id, t.name, t.admin_person_id, t.members_can_manage_people, "
        "t.members_can_manage_projects FROM teams t JOIN team_members m ON m.team_id = t.id "
        "AND m.person_id = t.admin_person_id WHERE t.admin_person_id = ?1 "
        "ORDER BY m.joined_at, m.rowid LIMIT 1",
        person_id);
  }
  StorageResult<void> put_team_member(const TeamMembership& m) override {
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
  StorageResult<std::optional<TeamMembership>> team_membership(
      std::string_view team_id, std::string_view person_id) override {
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
  StorageResult<bool> share_a_team(std::string_view a, std::string_view b) override {
    auto s = db_->prepare(
        "SELECT 1 FROM team_members x JOIN team_members y ON x.team_id = y.team_id "
        "WHERE x.person_id = ?1 AND y.person_id = ?2 LIMIT 1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, a).bind(2, b);
    return s->step();
  }

  StorageResult<void> insert_project(const ProjectRecord& p) override {
    auto s = db_->prepare(
        "INSERT INTO projects (id, team_id, owner_person_id, name, encryption_version, "
        "members_version, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, p.id).bind(2, p.team_id).bind(3, p.owner_person_id).bind(4, p.name);
    s->bind(5, p.encryption_version).bind(6, p.members_version).bind(7, now_iso8601());
    return s->run();
  }
  StorageResult<std::optional<ProjectRecord>> project_by_id(std::string_view id) override {
    auto s = db_->prepare(
        "SELECT id, name, owner_person_id, team_id, encryption_version, members_version "
        "FROM projects WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, id);
    return first_row(*s, project_from);
  }
  StorageResult<std::vector<ProjectRecord>> projects_of(std::string_view person_id) override {
    auto s = db_->prepare(
        "SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
        "p.members_version "
        "FROM projects p JOIN project_members m ON m.project_id = p.id "
        "WHERE m.person_id = ?1 ORDER BY p.name COLLATE NOCASE, p.id");
    if (!s) return std::unexpected(s.error());
    s->bind(1, person_id);
    return all_rows(*s, project_from);
  }
  StorageResult<bool> is_project_member(std::string_view project_id,
                                        std::string_view person_id) override {
    auto s = db_->prepare("SELECT 1 FROM project_members WHERE project_id = ?1 AND person_id = ?2");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id).bind(2, person_id);
    return s->step();
  }
  StorageResult<std::optional<ProjectRecord>> project_of_member(
      std::string_view project_id, std::string_view person_id) override {
    auto s = db_->prepare(
        "SELECT p.id, p.name, p.owner_person_id, p.team_id, p.encryption_version, "
        "p.members_version FROM projects p JOIN project_members m ON m.project_id = p.id "
        "WHERE p.id = ?1 AND m.person_id = ?2");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id).bind(2, person_id);
    return first_row(*s, project_from);
  }
  StorageResult<std::vector<ProjectMember>> project_members(std::string_view project_id) override {
    auto s = db_->prepare(
        "SELECT p.id, p.email, p.name, p.public_key FROM project_members m "
        "JOIN people p ON p.id = m.person_id WHERE m.project_id = ?1 ORDER BY m.rowid");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id);
    return all_rows(*s, [](const Statement& row) {
      return ProjectMember{row.text(0), row.text(1), row.text(2), row.text(3)};
    });
  }
  StorageResult<void> add_project_member(std::string_view project_id,
                                         std::string_view person_id) override {
    return run_with(*db_,
                    "INSERT OR IGNORE INTO project_members (project_id, person_id) VALUES (?1, ?2)",
                    project_id, person_id);
  }
  StorageResult<void> remove_project_member(std::string_view project_id,
                                            std::string_view person_id) override {
    return run_with(*db_, "DELETE FROM project_members WHERE project_id = ?1 AND person_id = ?2",
                    project_id, person_id);
  }
  StorageResult<void> set_encryption_version(std::string_view project_id,
                                             std::int64_t version) override {
    auto s = db_->prepare("UPDATE projects SET encryption_version = ?2 WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id).bind(2, version);
    return s->run();
  }
  StorageResult<void> set_members_version(std::string_view project_id,
                                          std::int64_t version) override {
    auto s = db_->prepare("UPDATE projects SET members_version = ?2 WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id).bind(2, version);
    return s->run();
  }
  StorageResult<void> delete_project(std::string_view project_id) override {
    auto s = db_->prepare("DELETE FROM projects WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id);
    return s->run();
  }

  StorageResult<void> each_value(std::string_view project_id, const ValueVisitor& visit) override {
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
  StorageResult<std::vector<std::string>> value_names(std::string_view project_id) override {
    auto s = db_->prepare("SELECT name FROM project_values WHERE project_id = ?1 ORDER BY name");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id);
    return all_rows(*s, [](const Statement& row) { return row.text(0); });
  }
  StorageResult<std::int64_t> value_count(std::string_view project_id) override {
    auto s = db_->prepare("SELECT count(*) FROM project_values WHERE project_id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return s->integer(0);
  }
  StorageResult<std::int64_t> owned_project_count(std::string_view person_id) override {
    return count("SELECT count(*) FROM projects WHERE owner_person_id = ?1", person_id);
  }
  StorageResult<std::int64_t> owned_value_count(std::string_view person_id) override {
    return count(
        "SELECT count(*) FROM project_values v JOIN projects p ON p.id = v.project_id "
        "WHERE p.owner_person_id = ?1",
        person_id);
  }
  StorageResult<std::int64_t> owned_value_bytes(std::string_view person_id,
                                                std::string_view project_id,
                                                std::string_view name) override {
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
  StorageResult<std::int64_t> count(const char* sql, std::string_view key) {
    auto s = db_->prepare(sql);
    if (!s) return std::unexpected(s.error());
    s->bind(1, key);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return s->integer(0);
  }
  StorageResult<bool> has_value(std::string_view project_id, std::string_view name) override {
    auto s = db_->prepare("SELECT 1 FROM project_values WHERE project_id = ?1 AND name = ?2");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id).bind(2, name);
    return s->step();
  }
  StorageResult<void> put_value(std::string_view project_id, const StoredValue& v) override {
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
  StorageResult<std::int64_t> stored_bytes(std::string_view project_id) override {
    auto s = db_->prepare(
        "SELECT coalesce(sum(reply_bytes), 0) FROM project_values WHERE project_id = ?1");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id);
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return s->integer(0);
  }
  StorageResult<bool> delete_value(std::string_view project_id, std::string_view name) override {
    auto s = db_->prepare("DELETE FROM project_values WHERE project_id = ?1 AND name = ?2");
    if (!s) return std::unexpected(s.error());
    s->bind(1, project_id).bind(2, name);
    if (auto ok = s->run(); !ok) return std::unexpected(ok.error());
    return sqlite3_changes(db_->handle()) > 0;
  }

  // Teams, invitations and changes to people (sqlite_team_queries.cpp).
  StorageResult<void> set_person_name(std::string_view id, std::string_view name) override {
    return sqlite::set_person_name(*db_, id, name);
  }
  StorageResult<void> set_public_key(std::string_view id, std::string_view key) override {
    return sqlite::set_public_key(*db_, id, key);
  }
  StorageResult<void> delete_person(std::string_view id) override {
    return sqlite::delete_person(*db_, id);
  }
  StorageResult<std::vector<TeamOfPerson>> teams_of(std::string_view person_id) override {
    return sqlite::teams_of(*db_, person_id);
  }
  StorageResult<std::vector<TeamRecord>> teams_administered_by(
      std::string_view person_id) override {
    return sqlite::teams_administered_by(*db_, person_id);
  }
  StorageResult<void> update_team(const TeamRecord& t) override {
    return sqlite::update_team(*db_, t);
  }
  StorageResult<void> remove_team_member(std::string_view team_id,
                                         std::string_view person_id) override {
    return sqlite::remove_team_member(*db_, team_id, person_id);
  }
  StorageResult<void> set_team_admin(std::string_view team_id,
                                     std::string_view person_id) override {
    return sqlite::set_team_admin(*db_, team_id, person_id);
  }
  StorageResult<void> delete_team(std::string_view id) override {
    return sqlite::delete_team(*db_, id);
  }
  StorageResult<std::vector<TeamMemberRecord>> team_members(std::string_view team_id) override {
    return sqlite::team_members(*db_, team_id);
  }
  StorageResult<std::vector<ProjectRecord>> projects_in_team(std::string_view team_id) override {
    return sqlite::projects_in_team(*db_, team_id);
  }
  StorageResult<void> put_invitation(const InvitationRecord& invitation) override {
    return sqlite::put_invitation(*db_, invitation);
  }
  StorageResult<std::optional<InvitationRecord>> invitation_by_token(
      const TokenHash& hash) override {
    return sqlite::invitation_by_token(*db_, hash);
  }
  StorageResult<std::vector<InvitationRecord>> invitations_for(
      std::string_view email_key) override {
    return sqlite::invitations_for(*db_, email_key);
  }
  StorageResult<std::vector<InvitationRecord>> pending_invitations(std::string_view team_id,
                                                                   std::string_view now) override {
    return sqlite::pending_invitations(*db_, team_id, now);
  }
  StorageResult<bool> delete_invitation(std::string_view team_id,
                                        std::string_view email_key) override {
    return sqlite::delete_invitation(*db_, team_id, email_key);
  }
  StorageResult<void> delete_invitations_for(std::string_view email_key) override {
    return sqlite::delete_invitations_for(*db_, email_key);
  }

  StorageResult<void> commit() override {
    auto ok = db_->exec("COMMIT");
    if (ok) {
      open_ = false;
      if (write_turn_.owns_lock()) write_turn_.unlock();
    }
    return ok;
  }

 private:
  static PersonRecord person_from(const Statement& s) {
    return {s.text(0), s.text(1), s.text(2), s.text(3)};
  }
  StorageResult<std::optional<PersonRecord>> person_where(const char* sql, std::string_view key) {
    auto s = db_->prepare(sql);
    if (!s) return std::unexpected(s.error());
    s->bind(1, key);
    return first_row(*s, person_from);
  }

  SqliteStorage& owner_;
  std::unique_ptr<Connection> db_;
  std::unique_lock<std::timed_mutex> write_turn_;  // held by a write until it ends
  bool open_ = true;
};

class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(std::string path) : path_(std::move(path)) {}

  StorageResult<std::unique_ptr<Transaction>> begin(TxMode mode) override {
    // Writers of this process take turns on a mutex before SQLite's write lock: a writer
    // waiting for the lock itself sleeps in SQLite's busy handler for up to 100 ms at a time
    // whenever it finds it taken, however soon it comes free, while one waiting on the mutex
    // goes on as soon as the previous writer ends. The wait is bounded as the busy handler's.
    std::unique_lock write_turn(write_turn_, std::defer_lock);
    if (mode != TxMode::kRead && !write_turn.try_lock_for(kWriteWait)) {
      return std::unexpected(StorageError{StorageError::Kind::kBusy,
                                          "SQLite: other writes kept the database for 10 s"});
    }
    auto connection = take();
    if (!connection) return std::unexpected(connection.error());
    // IMMEDIATE takes the write lock now, so a request's checks and its writes see the same
    // state and two writers never deadlock upgrading a read lock.
    auto ok = (*connection)->exec(mode == TxMode::kRead ? "BEGIN" : "BEGIN IMMEDIATE");
    if (!ok) {
      give_back(std::move(*connection));
      return std::unexpected(ok.error());
    }
    return std::make_unique<SqliteTransaction>(*this, std::move(*connection),
                                               std::move(write_turn));
  }

  StorageResult<void> migrate() {
    auto connection = take();
    if (!connection) return std::unexpected(connection.error());
    auto& db = **connection;
    if (auto ok = db.exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
    std::int64_t current = 0;
    {
      auto version = db.prepare("PRAGMA user_version");
      if (!version) return std::unexpected(version.error());
      auto row = version->step();
      if (!row) return std::unexpected(row.error());
      current = version->integer(0);
    }
    if (current > kSchemaVersion) {
      (void)db.exec("ROLLBACK");
      return std::unexpected(StorageError{
          StorageError::Kind::kOther,
          "the database was written by a newer relay (schema " + std::to_string(current) + ")"});
    }
    for (const Migration& migration : kMigrations) {
      if (migration.version <= current) continue;
      const std::string set_version = "PRAGMA user_version = " + std::to_string(migration.version);
      for (const char* sql : {migration.sql, set_version.c_str()}) {
        if (auto ok = db.exec(sql); !ok) {
          (void)db.exec("ROLLBACK");
          return std::unexpected(ok.error());
        }
      }
    }
    if (auto ok = db.exec("COMMIT"); !ok) return std::unexpected(ok.error());
    give_back(std::move(*connection));
    return {};
  }

  void give_back(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;
  static constexpr std::chrono::seconds kWriteWait{10};  // as the connections' busy timeout

  StorageResult<std::unique_ptr<Connection>> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
      }
    }
    return Connection::open(path_);
  }

  const std::string path_;  // set once at construction
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  std::timed_mutex write_turn_;
};

SqliteTransaction::~SqliteTransaction() {
  if (open_ && !db_->exec("ROLLBACK")) {
    // A connection whose transaction state is unknown is not reused.
    return;
  }
  owner_.give_back(std::move(db_));
}

}  // namespace

StorageResult<std::unique_ptr<Storage>> open_sqlite(const std::string& path) {
  // Create the file private to this user before SQLite opens it; the WAL and shared-memory
  // files inherit its mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(StorageError{StorageError::Kind::kOther,
                                        "cannot open " + path + ": " + std::strerror(errno)});
  }
  ::close(fd);
  auto storage = std::make_unique<SqliteStorage>(path);
  if (auto ok = storage->migrate(); !ok) return std::unexpected(ok.error());
  return storage;
}

}  // namespace lockwell::relay_server::sqlite
