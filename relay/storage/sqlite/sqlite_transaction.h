/*
 * Declares the SQLite Transaction that SqliteStorage::begin returns once BEGIN, or BEGIN IMMEDIATE
 * for a write, has run on a pooled connection. The project queries in projects.cpp prepare cached
 * statements on db_ inside that open transaction. commit runs COMMIT and, on success, frees the
 * write turn at once; otherwise the destructor rolls back. The destructor then hands the
 * connection back to the pool, unless ROLLBACK itself failed, in which case the connection is
 * closed instead. The positional row readers shared by the statement files are declared here as
 * well.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/storage/sqlite/sqlite_db.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server::sqlite {

// Only declared here, because the transaction keeps just a reference to its storage and calls
// give_back from a destructor that is defined where the class is complete.
class SqliteStorage;

// A Transaction on one connection of an SqliteStorage's pool, whose BEGIN has run; a write
// holds write_turn, the storage's turn for writers of this process, until it ends. Destroying
// it without a commit rolls back and hands the connection back to owner. Its statements live
// in one file per kind of record: people.cpp (people and their tokens), teams.cpp (teams and
// invitations), projects.cpp (projects and their members), values.cpp; sqlite_storage.cpp
// begins and ends it. Used by one thread at a time.
class SqliteTransaction final : public Transaction {
 public:
  // connection must already be inside BEGIN. For a read, write_turn is an unlocked lock; for a
  // write, it holds the storage's writer mutex.
  SqliteTransaction(SqliteStorage& owner, std::unique_ptr<Connection> connection,
                    std::unique_lock<std::timed_mutex> write_turn)
      : owner_(owner), db_(std::move(connection)), write_turn_(std::move(write_turn)) {}
  // Rolls back while still open. A failed ROLLBACK drops the connection, which closes it, instead
  // of pooling it. write_turn_ is released only after the body, when the member is destroyed, so a
  // writer keeps its turn until its connection is back in the pool.
  ~SqliteTransaction() override;

  // People and their tokens.
  [[nodiscard]] StorageResult<std::optional<PersonRecord>> person_by_id(
      std::string_view id) override;
  StorageResult<std::optional<PersonRecord>> person_by_token(const TokenHash& hash) override;
  [[nodiscard]] StorageResult<std::optional<PersonRecord>> person_by_email_key(
      std::string_view key) override;
  StorageResult<std::optional<PersonRecord>> person_by_public_key(std::string_view key) override;
  [[nodiscard]] StorageResult<void> insert_person(const PersonRecord& p,
                                                  std::string_view email_key) override;
  StorageResult<void> insert_token(std::string_view person_id, const TokenHash& hash) override;
  [[nodiscard]] StorageResult<void> set_person_name(std::string_view id,
                                                    std::string_view name) override;
  StorageResult<void> set_public_key(std::string_view id, std::string_view key) override;
  [[nodiscard]] StorageResult<void> delete_person(std::string_view id) override;

  // Teams.
  [[nodiscard]] StorageResult<void> insert_team(const TeamRecord& t) override;
  StorageResult<std::optional<TeamRecord>> team_by_id(std::string_view id) override;
  [[nodiscard]] StorageResult<std::optional<TeamRecord>> own_team_of(
      std::string_view person_id) override;
  StorageResult<void> put_team_member(const TeamMembership& m) override;
  [[nodiscard]] StorageResult<std::optional<TeamMembership>> team_membership(
      std::string_view team_id, std::string_view person_id) override;
  [[nodiscard]] StorageResult<void> remove_team_member(std::string_view team_id,
                                                       std::string_view person_id) override;
  [[nodiscard]] StorageResult<bool> share_a_team(std::string_view a, std::string_view b) override;
  StorageResult<std::vector<TeamOfPerson>> teams_of(std::string_view person_id) override;
  [[nodiscard]] StorageResult<std::vector<TeamRecord>> teams_administered_by(
      std::string_view person_id) override;
  StorageResult<void> update_team(const TeamRecord& t) override;
  [[nodiscard]] StorageResult<void> set_team_admin(std::string_view team_id,
                                                   std::string_view person_id) override;
  StorageResult<void> delete_team(std::string_view id) override;
  [[nodiscard]] StorageResult<std::vector<TeamMemberRecord>> team_members(
      std::string_view team_id) override;
  StorageResult<std::vector<ProjectRecord>> projects_in_team(std::string_view team_id) override;

  // Invitations.
  [[nodiscard]] StorageResult<void> put_invitation(const InvitationRecord& invitation) override;
  StorageResult<std::optional<InvitationRecord>> invitation_by_token(
      const TokenHash& hash) override;
  [[nodiscard]] StorageResult<std::vector<InvitationRecord>> invitations_for(
      std::string_view email_key) override;
  StorageResult<std::vector<InvitationRecord>> pending_invitations(std::string_view team_id,
                                                                   std::string_view now) override;
  [[nodiscard]] StorageResult<bool> delete_invitation(std::string_view team_id,
                                                      std::string_view email_key) override;
  [[nodiscard]] StorageResult<void> delete_invitations_for(std::string_view email_key) override;

  // Projects and their members.
  [[nodiscard]] StorageResult<void> insert_project(const ProjectRecord& p) override;
  StorageResult<std::optional<ProjectRecord>> project_by_id(std::string_view id) override;
  [[nodiscard]] StorageResult<std::vector<ProjectRecord>> projects_of(
      std::string_view person_id) override;
  StorageResult<bool> is_project_member(std::string_view project_id,
                                        std::string_view person_id) override;
  [[nodiscard]] StorageResult<std::optional<ProjectRecord>> project_of_member(
      std::string_view project_id, std::string_view person_id) override;
  [[nodiscard]] StorageResult<std::vector<ProjectMember>> project_members(
      std::string_view project_id) override;
  StorageResult<void> add_project_member(std::string_view project_id,
                                         std::string_view person_id) override;
  [[nodiscard]] StorageResult<void> remove_project_member(std::string_view project_id,
                                                          std::string_view person_id) override;
  [[nodiscard]] StorageResult<void> set_encryption_version(std::string_view project_id,
                                                           std::int64_t version) override;
  [[nodiscard]] StorageResult<void> set_members_version(std::string_view project_id,
                                                        std::int64_t version) override;
  [[nodiscard]] StorageResult<void> delete_project(std::string_view project_id) override;

  // Values.
  [[nodiscard]] StorageResult<void> each_value(std::string_view project_id,
                                               const ValueVisitor& visit) override;
  StorageResult<std::vector<std::string>> value_names(std::string_view project_id) override;
  [[nodiscard]] StorageResult<std::int64_t> value_count(std::string_view project_id) override;
  StorageResult<bool> has_value(std::string_view project_id, std::string_view name) override;
  [[nodiscard]] StorageResult<std::int64_t> owned_project_count(
      std::string_view person_id) override;
  StorageResult<std::int64_t> owned_value_count(std::string_view person_id) override;
  [[nodiscard]] StorageResult<std::int64_t> owned_value_bytes(std::string_view person_id,
                                                              std::string_view project_id,
                                                              std::string_view name) override;
  [[nodiscard]] StorageResult<void> put_value(std::string_view project_id,
                                              const StoredValue& v) override;
  StorageResult<std::int64_t> stored_bytes(std::string_view project_id) override;
  [[nodiscard]] StorageResult<bool> delete_value(std::string_view project_id,
                                                 std::string_view name) override;

  // On success it clears open_, so the destructor skips ROLLBACK, and releases the write turn
  // before the object is destroyed. On failure both stay as they were, and the destructor rolls
  // back.
  [[nodiscard]] StorageResult<void> commit() override;

 private:
  static PersonRecord person_from(const Statement& s);
  [[nodiscard]] StorageResult<std::optional<PersonRecord>> person_where(const char* sql,
                                                                        std::string_view key);
  StorageResult<std::optional<TeamRecord>> team_where(const char* sql, std::string_view key);
  [[nodiscard]] StorageResult<std::int64_t> count(const char* sql, std::string_view key);

  // Must outlive the transaction, because the destructor returns the connection through it.
  SqliteStorage& owner_;
  // Owned only while the transaction lives; when it ends the connection is moved to the pool or
  // closed.
  std::unique_ptr<Connection> db_;
  // In a read it owns no lock. In a write, commit releases it early; otherwise it is released when
  // this member is destroyed.
  std::unique_lock<std::timed_mutex> write_turn_;  // held by a write until it ends
  // Starts true because begin has already run BEGIN; only a successful COMMIT clears it.
  bool open_ = true;
};

// Rows of "SELECT id, name, admin_person_id, members_can_manage_people,
// members_can_manage_projects" and of "SELECT id, name, owner_person_id, team_id,
// encryption_version, members_version", in that column order.
TeamRecord team_from(const Statement& s);
// Defined in projects.cpp. It reads by position, so any SELECT handed to it must list the six
// project columns in the order given above.
ProjectRecord project_from(const Statement& s);

}  // namespace lockwell::relay_server::sqlite
