#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "relay/storage/postgres/pg_db.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server::pg {

// Hands a connection back to its pool once its transaction is over; a null pointer means the
// connection was closed (its state was unknown) and its slot is free again.
using GiveBack = std::function<void(std::unique_ptr<Connection>)>;

// A Transaction over a connection whose BEGIN is sent (begin_with_next) or has run; read_only
// when it began READ ONLY. Destroying it without a commit rolls back; either way the
// connection goes to give_back. holds_write_lock: the session took kTakeWriteLock before the
// transaction began; it is released once the transaction has ended (or, when that fails, with
// the connection, which is then closed).
std::unique_ptr<Transaction> make_transaction(std::unique_ptr<Connection> connection,
                                              bool read_only, bool holds_write_lock,
                                              GiveBack give_back);

// The transaction make_transaction returns: the same statements as the SQLite one, in
// PostgreSQL's dialect ($n parameters, ON CONFLICT, sequence columns for joining order). Its
// statements live in one file per kind of record: people.cpp (people and their tokens),
// teams.cpp (teams and invitations), projects.cpp (projects and their members), values.cpp;
// pg_transaction.cpp begins and ends it. Used by one thread at a time.
class PgTransaction final : public Transaction {
 public:
  PgTransaction(std::unique_ptr<Connection> connection, bool read_only, bool holds_write_lock,
                GiveBack give_back)
      : db_(std::move(connection)),
        read_only_(read_only),
        holds_write_lock_(holds_write_lock),
        give_back_(std::move(give_back)) {}
  ~PgTransaction() override;

  // People.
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
  [[nodiscard]] StorageResult<void> set_team_admin(std::string_view team_id,
                                                   std::string_view person_id) override;
  StorageResult<bool> share_a_team(std::string_view a, std::string_view b) override;
  [[nodiscard]] StorageResult<std::vector<TeamOfPerson>> teams_of(
      std::string_view person_id) override;
  StorageResult<std::vector<TeamRecord>> teams_administered_by(std::string_view person_id) override;
  [[nodiscard]] StorageResult<void> update_team(const TeamRecord& t) override;
  StorageResult<void> delete_team(std::string_view id) override;
  [[nodiscard]] StorageResult<std::vector<TeamMemberRecord>> team_members(
      std::string_view team_id) override;
  StorageResult<std::vector<ProjectRecord>> projects_in_team(std::string_view team_id) override;

  // Invitations.
  [[nodiscard]] StorageResult<void> put_invitation(const InvitationRecord& i) override;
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
  StorageResult<ValueListAccess> values_for_token(const TokenHash& token,
                                                  std::string_view project_id,
                                                  ValueListSink& sink) override;
  [[nodiscard]] StorageResult<std::vector<std::string>> value_names(
      std::string_view project_id) override;
  StorageResult<std::int64_t> value_count(std::string_view project_id) override;
  [[nodiscard]] StorageResult<std::int64_t> owned_project_count(
      std::string_view person_id) override;
  StorageResult<std::int64_t> owned_value_count(std::string_view person_id) override;
  [[nodiscard]] StorageResult<std::int64_t> owned_value_bytes(std::string_view person_id,
                                                              std::string_view project_id,
                                                              std::string_view name) override;
  [[nodiscard]] StorageResult<bool> has_value(std::string_view project_id,
                                              std::string_view name) override;
  StorageResult<void> put_value(std::string_view project_id, const StoredValue& v) override;
  [[nodiscard]] StorageResult<std::int64_t> stored_bytes(std::string_view project_id) override;
  StorageResult<bool> delete_value(std::string_view project_id, std::string_view name) override;

  [[nodiscard]] StorageResult<void> commit() override;

 private:
  [[nodiscard]] StorageResult<std::int64_t> single(const char* sql,
                                                   std::initializer_list<Param> params);
  StorageResult<void> run(const char* sql, std::initializer_list<Param> params);
  [[nodiscard]] StorageResult<bool> exists(const char* sql, std::initializer_list<Param> params);
  StorageResult<bool> changed(const char* sql, std::initializer_list<Param> params);

  template <typename Read>
  [[nodiscard]] auto one(const char* sql, std::initializer_list<Param> params, Read read)
      -> StorageResult<std::optional<std::invoke_result_t<Read&, const Rows&, int>>> {
    auto rows = db_->run(sql, params);
    if (!rows) return std::unexpected(rows.error());
    return first_row(*rows, read);
  }

  template <typename Read>
  [[nodiscard]] auto many(const char* sql, std::initializer_list<Param> params, Read read)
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

// A row of "SELECT id, name, owner_person_id, team_id, encryption_version, members_version"
// (in that column order) from the projects table.
ProjectRecord project_from(const Rows& r, int i);

}  // namespace lockwell::relay_server::pg
