#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/storage/ids.h"

namespace lockwell::relay_server {

// What the relay keeps, as the rules see it. The storage layer stores and finds these records;
// it decides nothing about who may do what (that is the service's job).

struct PersonRecord {
  std::string id;
  std::string email;       // as registered (trimmed, case kept)
  std::string public_key;  // canonical age recipient text
  std::string name;        // display name, may be empty
};

struct TeamRecord {
  std::string id;
  std::string name;
  std::string admin_person_id;
  bool members_can_manage_people = false;
  bool members_can_manage_projects = false;
};

enum class TeamRole { kAdmin, kMember };

struct TeamMembership {
  std::string team_id;
  std::string person_id;
  TeamRole role = TeamRole::kMember;
  bool can_manage_people = false;
  bool can_manage_projects = false;
};

// A team member as the team's roster shows them.
struct TeamMemberRecord {
  std::string person_id;
  std::string email;
  std::string name;
  TeamRole role = TeamRole::kMember;
  bool can_manage_people = false;
  bool can_manage_projects = false;
};

// A team together with the role a given person holds in it.
struct TeamOfPerson {
  TeamRecord team;
  TeamRole role = TeamRole::kMember;
};

// An invitation of an address into a team. Only the SHA-256 of the link's token is kept.
struct InvitationRecord {
  std::string team_id;
  std::string email_key;  // ASCII-lower-cased address, the key the invitation is found by
  std::string email;      // as typed by the inviter (trimmed)
  TokenHash token_hash{};
  std::string invited_by;  // person id
  std::string created_at;  // ISO 8601 UTC
  std::string expires_at;  // ISO 8601 UTC; same fixed-width form, so text order is time order
};

struct ProjectRecord {
  std::string id;
  std::string name;
  std::string owner_person_id;
  std::string team_id;
  // Moves on with every accepted change of the project's values or members.
  std::int64_t encryption_version = 1;
  // The encryption_version the last change of who can open the values (a member added or
  // removed, a member's new key re-encrypted for) moved the project to.
  std::int64_t members_version = 1;
};

struct ProjectMember {
  std::string person_id;
  std::string email;
  std::string name;
  std::string public_key;
};

struct StoredValue {
  std::string name;
  std::string ciphertext;  // base64 of an age file
  std::string updated_at;  // ISO 8601 UTC
};

// One stored value as a visitor sees it: views into the row being read, valid only during the
// call that hands it over.
struct StoredValueView {
  std::string_view name;
  std::string_view ciphertext;
  std::string_view updated_at;
};
using ValueVisitor = std::function<void(const StoredValueView&)>;

// Receives a value list as values_for_token reads it: the project first, with the sum of
// value_reply_bytes over its values, then its values by name in byte order, each valid only
// during its call. Neither call may use the transaction.
class ValueListSink {
 public:
  virtual void project(const ProjectRecord& project, std::int64_t stored_bytes) = 0;
  virtual void value(const StoredValueView& value) = 0;

 protected:
  ~ValueListSink() = default;
};

enum class ValueListAccess {
  kListed,        // the sink received the project and its values
  kUnknownToken,  // no person holds the token
  kNotMember,     // no such project, or the token's person is not one of its members
};

// What one value adds to its project's value-list reply: its name as a JSON string (quotes and
// escapes included), its ciphertext, and 64 bytes for the item's member names, its updated_at
// and the punctuation. Every backend stores this with the value and sums it (stored_bytes), so
// that the relay can keep each project's list within what a client reads in one reply.
[[nodiscard]] std::int64_t value_reply_bytes(std::string_view name, std::string_view ciphertext);

// A failure of the database itself (I/O, corruption, lock time-out, a lost connection), never a
// rule violation. The detail is for the log and holds no request data and no secret.
struct StorageError {
  enum class Kind {
    kBusy,         // locked or no connection free in time; nothing was changed
    kConstraint,   // a uniqueness or reference rule of the schema
    kConflict,     // aborted because a concurrent transaction changed what this one read;
                   // running the whole transaction again may succeed
    kUnavailable,  // the database cannot be reached (down, restarting, connection lost)
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string detail;
};

template <typename T>
using StorageResult = std::expected<T, StorageError>;

// One database transaction. Everything a request reads and writes goes through one of these, so
// a request sees one consistent state and its changes land together or not at all. Destroying a
// transaction that was not committed rolls it back. After any of its operations fails, a
// transaction is only good for destroying (PostgreSQL aborts it; callers must not go on). Used
// by one thread at a time; it must not outlive the Storage that began it.
class Transaction {
 public:
  virtual ~Transaction() = default;

  // People and their tokens. email_key is the address with ASCII letters lower-cased.
  [[nodiscard]] virtual StorageResult<std::optional<PersonRecord>> person_by_id(
      std::string_view id) = 0;
  virtual StorageResult<std::optional<PersonRecord>> person_by_token(const TokenHash& hash) = 0;
  [[nodiscard]] virtual StorageResult<std::optional<PersonRecord>> person_by_email_key(
      std::string_view email_key) = 0;
  [[nodiscard]] virtual StorageResult<std::optional<PersonRecord>> person_by_public_key(
      std::string_view public_key) = 0;
  // REQUIRES: no person with the same id, email key or public key exists (kConstraint if one
  // does).
  [[nodiscard]] virtual StorageResult<void> insert_person(const PersonRecord& person,
                                                          std::string_view email_key) = 0;
  [[nodiscard]] virtual StorageResult<void> insert_token(std::string_view person_id,
                                                         const TokenHash& hash) = 0;
  virtual StorageResult<void> set_person_name(std::string_view id, std::string_view name) = 0;
  // REQUIRES: no other person holds public_key (kConstraint if one does).
  [[nodiscard]] virtual StorageResult<void> set_public_key(std::string_view id,
                                                           std::string_view public_key) = 0;
  // Removes the person with their tokens, team and project memberships and the invitations
  // they sent. REQUIRES: they own no project any more and administer no team (kConstraint).
  [[nodiscard]] virtual StorageResult<void> delete_person(std::string_view id) = 0;

  // Teams.
  [[nodiscard]] virtual StorageResult<void> insert_team(const TeamRecord& team) = 0;
  virtual StorageResult<std::optional<TeamRecord>> team_by_id(std::string_view id) = 0;
  // The team created with the person at registration, which they administer.
  [[nodiscard]] virtual StorageResult<std::optional<TeamRecord>> own_team_of(
      std::string_view person_id) = 0;
  virtual StorageResult<void> put_team_member(const TeamMembership& membership) = 0;
  [[nodiscard]] virtual StorageResult<std::optional<TeamMembership>> team_membership(
      std::string_view team_id, std::string_view person_id) = 0;
  // Takes the person out of the team (nothing else: their project memberships stay). No-op when
  // they are not in it.
  [[nodiscard]] virtual StorageResult<void> remove_team_member(std::string_view team_id,
                                                               std::string_view person_id) = 0;
  // Whether the two people are members of at least one common team.
  [[nodiscard]] virtual StorageResult<bool> share_a_team(std::string_view a,
                                                         std::string_view b) = 0;
  // The teams the person belongs to, in the order they joined.
  [[nodiscard]] virtual StorageResult<std::vector<TeamOfPerson>> teams_of(
      std::string_view person_id) = 0;
  virtual StorageResult<std::vector<TeamRecord>> teams_administered_by(
      std::string_view person_id) = 0;
  // Writes name and the two switches of the team with t.id.
  [[nodiscard]] virtual StorageResult<void> update_team(const TeamRecord& t) = 0;
  // Makes person_id the team's admin: the team's admin_person_id and their role in it.
  // REQUIRES: they are a member of the team. The previous admin's membership is left as it is.
  [[nodiscard]] virtual StorageResult<void> set_team_admin(std::string_view team_id,
                                                           std::string_view person_id) = 0;
  // Removes the team with its memberships, invitations and projects (and their values).
  [[nodiscard]] virtual StorageResult<void> delete_team(std::string_view id) = 0;
  // In the order they joined.
  [[nodiscard]] virtual StorageResult<std::vector<TeamMemberRecord>> team_members(
      std::string_view team_id) = 0;
  // By name (case-insensitive), then id.
  [[nodiscard]] virtual StorageResult<std::vector<ProjectRecord>> projects_in_team(
      std::string_view team_id) = 0;

  // Invitations. One per team and address: putting another replaces it (new token, new expiry).
  [[nodiscard]] virtual StorageResult<void> put_invitation(const InvitationRecord& invitation) = 0;
  virtual StorageResult<std::optional<InvitationRecord>> invitation_by_token(
      const TokenHash& hash) = 0;
  // Every invitation of the address, expired ones included.
  [[nodiscard]] virtual StorageResult<std::vector<InvitationRecord>> invitations_for(
      std::string_view email_key) = 0;
  // The team's invitations that expire after now, by address.
  [[nodiscard]] virtual StorageResult<std::vector<InvitationRecord>> pending_invitations(
      std::string_view team_id, std::string_view now) = 0;
  // False when there was none.
  [[nodiscard]] virtual StorageResult<bool> delete_invitation(std::string_view team_id,
                                                              std::string_view email_key) = 0;
  [[nodiscard]] virtual StorageResult<void> delete_invitations_for(std::string_view email_key) = 0;

  // Projects and their members.
  [[nodiscard]] virtual StorageResult<void> insert_project(const ProjectRecord& project) = 0;
  virtual StorageResult<std::optional<ProjectRecord>> project_by_id(std::string_view id) = 0;
  // The projects the person is a member of, by name (case-insensitive), then id.
  [[nodiscard]] virtual StorageResult<std::vector<ProjectRecord>> projects_of(
      std::string_view person_id) = 0;
  virtual StorageResult<bool> is_project_member(std::string_view project_id,
                                                std::string_view person_id) = 0;
  // The project when the person is one of its members; nullopt when there is no such project
  // or the person is not in it. Every project route starts with it: one lookup, not two.
  [[nodiscard]] virtual StorageResult<std::optional<ProjectRecord>> project_of_member(
      std::string_view project_id, std::string_view person_id) = 0;
  // In the order they joined.
  [[nodiscard]] virtual StorageResult<std::vector<ProjectMember>> project_members(
      std::string_view project_id) = 0;
  [[nodiscard]] virtual StorageResult<void> add_project_member(std::string_view project_id,
                                                               std::string_view person_id) = 0;
  [[nodiscard]] virtual StorageResult<void> remove_project_member(std::string_view project_id,
                                                                  std::string_view person_id) = 0;
  [[nodiscard]] virtual StorageResult<void> set_encryption_version(std::string_view project_id,
                                                                   std::int64_t version) = 0;
  [[nodiscard]] virtual StorageResult<void> set_members_version(std::string_view project_id,
                                                                std::int64_t version) = 0;
  // Removes the project, its memberships and its values.
  [[nodiscard]] virtual StorageResult<void> delete_project(std::string_view project_id) = 0;

  // Hands the project's values to visit one at a time, by name in byte order, holding no more
  // than the row being read, so that a reply can be written from them without a second copy
  // of the whole list. visit must not use this transaction.
  [[nodiscard]] virtual StorageResult<void> each_value(std::string_view project_id,
                                                       const ValueVisitor& visit) = 0;
  // The value list as the holder of a token may read it: the sink hears of the project and
  // its values only when the token's person is one of the project's members. The whole read
  // (the token, the membership, the project and its values) is one call so that a backend
  // that talks to a server can send it in one round trip; that backend also ends a kRead
  // transaction with it, so nothing but commit() may follow it.
  [[nodiscard]] virtual StorageResult<ValueListAccess> values_for_token(const TokenHash& token,
                                                                        std::string_view project_id,
                                                                        ValueListSink& sink);
  // The same values, copied into one list.
  [[nodiscard]] StorageResult<std::vector<StoredValue>> values(std::string_view project_id);
  virtual StorageResult<std::vector<std::string>> value_names(std::string_view project_id) = 0;
  [[nodiscard]] virtual StorageResult<std::int64_t> value_count(std::string_view project_id) = 0;
  virtual StorageResult<bool> has_value(std::string_view project_id, std::string_view name) = 0;
  // What a person owns, for the per-person limits: the projects they own, the values stored in
  // them, and the bytes of those values' ciphertexts leaving out the value `name` of project
  // `project_id` (the one about to be replaced).
  [[nodiscard]] virtual StorageResult<std::int64_t> owned_project_count(
      std::string_view person_id) = 0;
  virtual StorageResult<std::int64_t> owned_value_count(std::string_view person_id) = 0;
  [[nodiscard]] virtual StorageResult<std::int64_t> owned_value_bytes(std::string_view person_id,
                                                                      std::string_view project_id,
                                                                      std::string_view name) = 0;
  // Inserts or replaces the value of that name, keeping value_reply_bytes of it with it.
  [[nodiscard]] virtual StorageResult<void> put_value(std::string_view project_id,
                                                      const StoredValue& value) = 0;
  // The sum of value_reply_bytes over the project's values (0 without values).
  [[nodiscard]] virtual StorageResult<std::int64_t> stored_bytes(std::string_view project_id) = 0;
  // False when there was no value of that name.
  [[nodiscard]] virtual StorageResult<bool> delete_value(std::string_view project_id,
                                                         std::string_view name) = 0;

  // Makes every change of this transaction durable. After a failure the transaction is rolled
  // back. At most once.
  [[nodiscard]] virtual StorageResult<void> commit() = 0;
};

// Write transactions are serializable on every backend: whatever several relay processes run
// at once, the outcome is that of some order of whole transactions, so a check ("the version
// is still 3") and the write it guards never interleave with another writer. SQLite gets
// there by taking the write lock at the start. PostgreSQL runs them SERIALIZABLE, one at a
// time across every relay on the database (a session advisory lock taken before BEGIN): its
// serializable isolation tracks what a transaction read by index and table pages, and
// membership changes, which read and rewrite every value of their project, otherwise abort
// each other across unrelated projects often enough that retrying does not hide it. What
// still meets them is a value write of the same project (below), which they conflict with on
// its rows (kConflict; the caller runs it again).
//
// A write confined to one project is cheaper on PostgreSQL. Every change to a project's values
// or members also updates the project's row (its version moves on), so two transactions that
// touch the same project both update that row, and snapshot isolation lets only the first of
// them commit (the other fails with kConflict). Such writes need no serializable tracking of
// what they read; with it, reading every value of a project (its size, its count) takes locks
// on whole pages or the whole table, and writers to different projects abort each other.
enum class TxMode {
  kRead,          // a consistent snapshot; never fails with kConflict
  kWrite,         // serializable with every other write transaction
  kProjectWrite,  // reads and writes one project, and updates that project's row
};

// A database the relay keeps its records in. Safe to use from several threads; each thread
// begins its own transactions.
class Storage {
 public:
  virtual ~Storage() = default;
  [[nodiscard]] virtual StorageResult<std::unique_ptr<Transaction>> begin(TxMode mode) = 0;
};

struct StorageOptions {
  // PostgreSQL: most connections open at once; a transaction waits up to connection_wait for
  // one to come free, then fails with kBusy. (SQLite opens connections as threads need them.)
  int pool_size = 10;
  int connection_wait_ms = 10'000;
};

// The schema version this relay writes; a database of a higher version is refused.
inline constexpr int kSchemaVersion = 2;

// Opens the database named by url: "sqlite:PATH" (a file, created with mode 600 if missing) or
// "postgresql://..." / "postgres://..." (a libpq connection URI; the database must exist).
// Creates the schema or applies the migrations it lacks. Error details never hold the URL (it
// may carry a password).
[[nodiscard]] StorageResult<std::unique_ptr<Storage>> open_storage(
    std::string_view url, const StorageOptions& options = {});

}  // namespace lockwell::relay_server
