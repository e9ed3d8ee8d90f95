// Conformance suite for Storage: every backend must pass it unchanged. Each backend is a
// factory that makes a fresh, empty database (a file in a temporary folder, or a new database
// in the throwaway PostgreSQL cluster) and answers its URL.

#include "relay/storage/storage.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "relay/storage/ids.h"
#include "relay/storage/sqlite/sqlite_schema.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/temp_folder.h"

namespace lockwell::relay_server {
namespace {

struct Backend {
  const char* name;
  std::function<std::string(const std::filesystem::path& dir)> url;
  // Runs one statement on the database outside the relay's code (to plant what an older or a
  // newer relay would have left).
  std::function<void(const std::string& url, const std::string& sql)> raw;
};

void sqlite_raw(const std::string& url, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void postgres_raw(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* result = PQexec(conn, sql.c_str());
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
}

const Backend kSqlite{
    "sqlite",
    [](const std::filesystem::path& dir) { return "sqlite:" + (dir / "relay.sqlite3").string(); },
    sqlite_raw};
const Backend kPostgres{
    "postgresql",
    [](const std::filesystem::path&) { return test::PostgresCluster::shared().create_database(); },
    postgres_raw};

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

class StorageConformance : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    url_ = GetParam().url(dir_);
    auto opened = open_storage(url_);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    storage_ = std::move(*opened);
  }
  void TearDown() override {
    storage_.reset();
    if (url_.starts_with("postgresql:")) test::PostgresCluster::shared().drop_database(url_);
  }
  std::unique_ptr<Transaction> write() { return storage_->begin(TxMode::kWrite).value(); }
  std::unique_ptr<Transaction> read() { return storage_->begin(TxMode::kRead).value(); }

  // A person with their own team and a project they own, committed.
  struct Seed {
    PersonRecord person;
    TeamRecord team;
    ProjectRecord project;
  };
  Seed seed(const std::string& email) {
    Seed s;
    s.person = {new_id(), email, "age1" + new_id(), ""};
    s.team = {new_id(), email + "'s team", s.person.id, false, false};
    s.project = {new_id(), "web", s.person.id, s.team.id, 1};
    auto tx = write();
    EXPECT_TRUE(tx->insert_person(s.person, email));
    EXPECT_TRUE(tx->insert_team(s.team));
    EXPECT_TRUE(tx->put_team_member({s.team.id, s.person.id, TeamRole::kAdmin, true, true}));
    EXPECT_TRUE(tx->insert_project(s.project));
    EXPECT_TRUE(tx->add_project_member(s.project.id, s.person.id));
    EXPECT_TRUE(tx->commit());
    return s;
  }

  test::TempFolder folder_{"storage"};
  const std::filesystem::path dir_ = folder_.path();
  std::string url_;
  std::unique_ptr<Storage> storage_;
};

TEST_P(StorageConformance, PeopleAreFoundByIdEmailKeyPublicKeyAndToken) {
  const Seed s = seed("ann@example.com");
  const TokenHash hash = hash_token("token-1");
  {
    auto tx = write();
    ASSERT_TRUE(tx->insert_token(s.person.id, hash));
    ASSERT_TRUE(tx->commit());
  }
  auto tx = read();
  EXPECT_EQ(tx->person_by_id(s.person.id).value()->email, "ann@example.com");
  EXPECT_EQ(tx->person_by_email_key("ann@example.com").value()->id, s.person.id);
  EXPECT_EQ(tx->person_by_public_key(s.person.public_key).value()->id, s.person.id);
  EXPECT_EQ(tx->person_by_token(hash).value()->id, s.person.id);
  EXPECT_FALSE(tx->person_by_token(hash_token("token-2")).value().has_value());
  EXPECT_EQ(tx->own_team_of(s.person.id).value()->id, s.team.id);
}

TEST_P(StorageConformance, DuplicateEmailKeyOrPublicKeyIsAConstraintError) {
  const Seed s = seed("ann@example.com");
  // A failed operation ends what a transaction may do, so each case has its own.
  auto same_email =
      write()->insert_person({new_id(), "ANN@example.com", "age1other", ""}, "ann@example.com");
  ASSERT_FALSE(same_email.has_value());
  EXPECT_EQ(same_email.error().kind, StorageError::Kind::kConstraint);
  auto same_key = write()->insert_person({new_id(), "bob@example.com", s.person.public_key, ""},
                                         "bob@example.com");
  ASSERT_FALSE(same_key.has_value());
  EXPECT_EQ(same_key.error().kind, StorageError::Kind::kConstraint);
  EXPECT_FALSE(read()->person_by_email_key("bob@example.com").value().has_value());
}

TEST_P(StorageConformance, UncommittedTransactionsLeaveNoTrace) {
  const Seed s = seed("ann@example.com");
  {
    auto tx = write();
    ASSERT_TRUE(tx->put_value(s.project.id, {"A", "c", "t"}));
    ASSERT_TRUE(tx->set_encryption_version(s.project.id, 9));
  }  // dropped without commit
  auto tx = read();
  EXPECT_EQ(tx->value_count(s.project.id).value(), 0);
  EXPECT_EQ(tx->project_by_id(s.project.id).value()->encryption_version, 1);
}

TEST_P(StorageConformance, ValuesUpsertAndListInByteOrder) {
  const Seed s = seed("ann@example.com");
  auto tx = write();
  for (const char* name : {"b", "B", "a b", "é"})
    ASSERT_TRUE(tx->put_value(s.project.id, {name, "c1", "t1"}));
  ASSERT_TRUE(tx->put_value(s.project.id, {"b", "c2", "t2"}));
  const auto values = tx->values(s.project.id).value();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].name, "B");
  EXPECT_EQ(values[1].name, "a b");
  EXPECT_EQ(values[2].name, "b");
  EXPECT_EQ(values[2].ciphertext, "c2");
  EXPECT_EQ(values[3].name, "é");
  EXPECT_TRUE(tx->delete_value(s.project.id, "b").value());
  EXPECT_FALSE(tx->delete_value(s.project.id, "b").value());
  EXPECT_EQ(tx->value_names(s.project.id).value(), (std::vector<std::string>{"B", "a b", "é"}));
}

// The visitor gets one row at a time, whole (also values of hundreds of KiB), in byte order of
// the names and only the project's own; the transaction goes on working afterwards, for reads
// and writes alike, and an empty project visits nothing.
TEST_P(StorageConformance, EachValueVisitsTheProjectsRowsOneAtATime) {
  const Seed s = seed("ann@example.com");
  const Seed other = seed("bob@example.com");
  std::vector<StoredValue> stored;
  for (int i = 0; i < 6; ++i) {
    stored.push_back({"V" + std::to_string(5 - i), std::string(200 * 1024 + i, char('A' + i)),
                      "2026-01-0" + std::to_string(i + 1) + "T00:00:00Z"});
  }
  stored.push_back({"quote\" back\\ é", "small", "t"});
  {
    auto tx = write();
    for (const StoredValue& v : stored) ASSERT_TRUE(tx->put_value(s.project.id, v));
    ASSERT_TRUE(tx->put_value(other.project.id, {"V0", "not this one", "t"}));
    ASSERT_TRUE(tx->commit());
  }
  auto tx = write();
  std::vector<StoredValue> seen;
  ASSERT_TRUE(tx->each_value(s.project.id, [&](const StoredValueView& v) {
    seen.push_back({std::string(v.name), std::string(v.ciphertext), std::string(v.updated_at)});
  }));
  std::ranges::sort(stored, {}, &StoredValue::name);
  ASSERT_EQ(seen.size(), stored.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, stored[i].name);
    EXPECT_TRUE(seen[i].ciphertext == stored[i].ciphertext) << stored[i].name;
    EXPECT_EQ(seen[i].updated_at, stored[i].updated_at);
  }
  EXPECT_EQ(seen.front().name, "V0");

  EXPECT_EQ(tx->value_count(s.project.id).value(), 7);
  ASSERT_TRUE(tx->put_value(s.project.id, {"NEW", "c", "t"}));
  int empty_visits = 0;
  const ProjectRecord empty{new_id(), "empty", s.person.id, s.team.id, 1};
  ASSERT_TRUE(tx->insert_project(empty));
  ASSERT_TRUE(tx->each_value(empty.id, [&](const StoredValueView&) { ++empty_visits; }));
  EXPECT_EQ(empty_visits, 0);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(read()->value_count(s.project.id).value(), 8);
}

// The value list as a token's holder reads it: nothing of the project for an unknown token,
// for someone outside the project or for a project that does not exist; otherwise the project
// and its values in name order, in a read or a write transaction, on a connection that goes
// on serving other transactions afterwards.
TEST_P(StorageConformance, ValueListByTokenReachesOnlyMembers) {
  struct Collect final : ValueListSink {
    void project(const ProjectRecord& p, std::int64_t bytes) override {
      ++projects;
      version = p.encryption_version;
      stored_bytes = bytes;
    }
    void value(const StoredValueView& v) override {
      names.emplace_back(v.name);
      total += v.ciphertext.size();
      updated.emplace_back(v.updated_at);
    }
    int projects = 0;
    std::int64_t version = 0;
    std::int64_t stored_bytes = 0;
    std::vector<std::string> names;
    std::vector<std::string> updated;
    std::size_t total = 0;
  };
  const Seed ann = seed("ann@example.com");
  const Seed bob = seed("bob@example.com");
  const TokenHash ann_token = hash_token("ann-token");
  const TokenHash bob_token = hash_token("bob-token");
  std::int64_t expected_bytes = 0;
  {
    auto tx = write();
    ASSERT_TRUE(tx->insert_token(ann.person.id, ann_token));
    ASSERT_TRUE(tx->insert_token(bob.person.id, bob_token));
    for (const std::string name : {"b", "A", "c"}) {
      const std::string ciphertext(300 * 1024, name[0]);
      ASSERT_TRUE(tx->put_value(ann.project.id, {name, ciphertext, "t-" + name}));
      expected_bytes += value_reply_bytes(name, ciphertext);
    }
    ASSERT_TRUE(tx->put_value(bob.project.id, {"B", "bob's", "t"}));
    ASSERT_TRUE(tx->set_encryption_version(ann.project.id, 4));
    ASSERT_TRUE(tx->commit());
  }
  auto opened = open_storage(url_, StorageOptions{.pool_size = 1, .connection_wait_ms = 2000});
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  Storage& one = **opened;
  auto list = [&](TxMode mode, const TokenHash& token, const std::string& project, Collect& seen) {
    auto tx = one.begin(mode).value();
    auto access = tx->values_for_token(token, project, seen);
    EXPECT_TRUE(access.has_value()) << access.error().detail;
    EXPECT_TRUE(tx->commit());
    return access.value_or(ValueListAccess::kUnknownToken);
  };

  struct Refused {
    const char* what;
    TokenHash token;
    std::string project;
    ValueListAccess access;
  };
  for (const Refused& c :
       {Refused{"unknown token", hash_token("nobody"), ann.project.id,
                ValueListAccess::kUnknownToken},
        Refused{"outsider", bob_token, ann.project.id, ValueListAccess::kNotMember},
        Refused{"no such project", ann_token, new_id(), ValueListAccess::kNotMember}}) {
    Collect seen;
    EXPECT_EQ(list(TxMode::kRead, c.token, c.project, seen), c.access) << c.what;
    EXPECT_EQ(seen.projects, 0) << c.what;
    EXPECT_TRUE(seen.names.empty()) << c.what;
  }

  for (const TxMode mode : {TxMode::kRead, TxMode::kWrite, TxMode::kRead}) {
    Collect seen;
    EXPECT_EQ(list(mode, ann_token, ann.project.id, seen), ValueListAccess::kListed);
    EXPECT_EQ(seen.projects, 1);
    EXPECT_EQ(seen.version, 4);
    EXPECT_EQ(seen.stored_bytes, expected_bytes);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"A", "b", "c"}));
    EXPECT_EQ(seen.updated, (std::vector<std::string>{"t-A", "t-b", "t-c"}));
    EXPECT_EQ(seen.total, 3u * 300 * 1024);
  }

  // A new member reads it; an empty project is listed with no values. The same connection
  // then serves an ordinary write.
  {
    auto tx = one.begin(TxMode::kWrite).value();
    ASSERT_TRUE(tx->add_project_member(ann.project.id, bob.person.id));
    ASSERT_TRUE(tx->delete_value(bob.project.id, "B"));
    ASSERT_TRUE(tx->commit());
  }
  Collect joined;
  EXPECT_EQ(list(TxMode::kRead, bob_token, ann.project.id, joined), ValueListAccess::kListed);
  EXPECT_EQ(joined.names.size(), 3u);
  Collect empty;
  EXPECT_EQ(list(TxMode::kRead, bob_token, bob.project.id, empty), ValueListAccess::kListed);
  EXPECT_EQ(empty.projects, 1);
  EXPECT_EQ(empty.stored_bytes, 0);
  EXPECT_TRUE(empty.names.empty());
  auto after = one.begin(TxMode::kWrite).value();
  ASSERT_TRUE(after->set_encryption_version(ann.project.id, 5));
  ASSERT_TRUE(after->commit());
  EXPECT_EQ(read()->project_by_id(ann.project.id).value()->encryption_version, 5);
}

// What a person owns: their projects (not those they are only a member of), the values in
// them and the bytes of those values, leaving out the one about to be replaced.
TEST_P(StorageConformance, OwnedProjectsValuesAndBytes) {
  const Seed ann = seed("ann@example.com");
  const Seed bob = seed("bob@example.com");
  auto tx = write();
  const ProjectRecord second{new_id(), "api", ann.person.id, ann.team.id, 1};
  ASSERT_TRUE(tx->insert_project(second));
  ASSERT_TRUE(tx->add_project_member(bob.project.id, ann.person.id));
  ASSERT_TRUE(tx->put_value(ann.project.id, {"A", std::string(100, 'a'), "t"}));
  ASSERT_TRUE(tx->put_value(second.id, {"A", std::string(30, 'b'), "t"}));
  ASSERT_TRUE(tx->put_value(second.id, {"B", std::string(7, 'c'), "t"}));
  ASSERT_TRUE(tx->put_value(bob.project.id, {"A", std::string(1000, 'd'), "t"}));
  EXPECT_EQ(tx->owned_project_count(ann.person.id).value(), 2);
  EXPECT_EQ(tx->owned_value_count(ann.person.id).value(), 3);
  EXPECT_EQ(tx->owned_value_bytes(ann.person.id, "", "").value(), 137);
  EXPECT_EQ(tx->owned_value_bytes(ann.person.id, second.id, "A").value(), 107);
  EXPECT_EQ(tx->owned_value_bytes(ann.person.id, bob.project.id, "A").value(), 137);
  EXPECT_EQ(tx->owned_project_count(bob.person.id).value(), 1);
  EXPECT_EQ(tx->owned_value_bytes(bob.person.id, "", "").value(), 1000);
  EXPECT_EQ(tx->owned_value_bytes("nobody", "", "").value(), 0);
}

TEST_P(StorageConformance, MembershipTeamsAndProjectDeletion) {
  const Seed ann = seed("ann@example.com");
  const Seed bob = seed("bob@example.com");
  const Seed eve = seed("eve@example.com");
  auto tx = write();
  EXPECT_FALSE(tx->share_a_team(ann.person.id, bob.person.id).value());
  ASSERT_TRUE(tx->put_team_member({ann.team.id, bob.person.id, TeamRole::kMember, false, true}));
  EXPECT_TRUE(tx->share_a_team(ann.person.id, bob.person.id).value());
  EXPECT_FALSE(tx->share_a_team(ann.person.id, eve.person.id).value());
  EXPECT_TRUE(tx->team_membership(ann.team.id, bob.person.id).value()->can_manage_projects);

  ASSERT_TRUE(tx->add_project_member(ann.project.id, bob.person.id));
  ASSERT_TRUE(tx->add_project_member(ann.project.id, bob.person.id));  // idempotent
  const auto members = tx->project_members(ann.project.id).value();
  ASSERT_EQ(members.size(), 2u);
  // A project as its members find it: anyone else, and a project that does not exist, nothing.
  EXPECT_EQ(tx->project_of_member(ann.project.id, bob.person.id).value()->owner_person_id,
            ann.person.id);
  EXPECT_EQ(tx->project_of_member(ann.project.id, ann.person.id).value()->encryption_version, 1);
  EXPECT_FALSE(tx->project_of_member(ann.project.id, eve.person.id).value().has_value());
  EXPECT_FALSE(tx->project_of_member(eve.project.id, ann.person.id).value().has_value());
  EXPECT_FALSE(
      tx->project_of_member("0123456789abcdef0123456789abcdef", ann.person.id).value().has_value());
  EXPECT_EQ(members[0].person_id, ann.person.id);  // in joining order
  EXPECT_EQ(members[1].email, "bob@example.com");
  EXPECT_EQ(tx->projects_of(bob.person.id).value().size(), 2u);

  ASSERT_TRUE(tx->put_value(ann.project.id, {"A", "c", "t"}));
  ASSERT_TRUE(tx->delete_project(ann.project.id));
  EXPECT_FALSE(tx->project_by_id(ann.project.id).value().has_value());
  EXPECT_FALSE(tx->is_project_member(ann.project.id, bob.person.id).value());
  EXPECT_EQ(tx->value_count(ann.project.id).value(), 0);
  EXPECT_EQ(tx->projects_of(bob.person.id).value().size(), 1u);
  ASSERT_TRUE(tx->commit());
}

TEST_P(StorageConformance, WritersSeeEachOthersCommitsAndReopenKeepsData) {
  const Seed s = seed("ann@example.com");
  {
    auto first = write();
    ASSERT_TRUE(first->set_encryption_version(s.project.id, 2));
    ASSERT_TRUE(first->commit());
  }
  storage_.reset();
  storage_ = open_storage(url_).value();
  auto tx = read();
  EXPECT_EQ(tx->project_by_id(s.project.id).value()->encryption_version, 2);
}

TEST_P(StorageConformance, TeamsRostersAndPeopleChanges) {
  const Seed ann = seed("ann@example.com");
  const Seed bob = seed("bob@example.com");
  auto tx = write();
  ASSERT_TRUE(tx->put_team_member({ann.team.id, bob.person.id, TeamRole::kMember, true, false}));
  const auto teams = tx->teams_of(bob.person.id).value();
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams[0].team.id, bob.team.id);  // joining order
  EXPECT_EQ(teams[0].role, TeamRole::kAdmin);
  EXPECT_EQ(teams[1].team.id, ann.team.id);
  EXPECT_EQ(teams[1].role, TeamRole::kMember);
  const auto roster = tx->team_members(ann.team.id).value();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].person_id, ann.person.id);
  EXPECT_EQ(roster[1].email, "bob@example.com");
  EXPECT_TRUE(roster[1].can_manage_people);
  EXPECT_FALSE(roster[1].can_manage_projects);

  TeamRecord renamed = ann.team;
  renamed.name = "Platform";
  renamed.members_can_manage_projects = true;
  ASSERT_TRUE(tx->update_team(renamed));
  EXPECT_EQ(tx->team_by_id(ann.team.id).value()->name, "Platform");
  EXPECT_TRUE(tx->team_by_id(ann.team.id).value()->members_can_manage_projects);
  EXPECT_EQ(tx->teams_administered_by(ann.person.id).value().size(), 1u);
  EXPECT_EQ(tx->projects_in_team(ann.team.id).value()[0].id, ann.project.id);

  // Leaving a team keeps the person's project memberships; leaving twice is harmless.
  ASSERT_TRUE(tx->add_project_member(ann.project.id, bob.person.id));
  ASSERT_TRUE(tx->remove_team_member(ann.team.id, bob.person.id));
  ASSERT_TRUE(tx->remove_team_member(ann.team.id, bob.person.id));
  EXPECT_FALSE(tx->team_membership(ann.team.id, bob.person.id).value().has_value());
  EXPECT_EQ(tx->team_members(ann.team.id).value().size(), 1u);
  EXPECT_TRUE(tx->is_project_member(ann.project.id, bob.person.id).value());
  ASSERT_TRUE(tx->remove_project_member(ann.project.id, bob.person.id));
  ASSERT_TRUE(tx->put_team_member({ann.team.id, bob.person.id, TeamRole::kMember, true, false}));

  ASSERT_TRUE(tx->set_person_name(bob.person.id, "Bob"));
  ASSERT_TRUE(tx->set_public_key(bob.person.id, "age1rotated"));
  EXPECT_EQ(tx->person_by_id(bob.person.id).value()->name, "Bob");
  EXPECT_EQ(tx->person_by_public_key("age1rotated").value()->id, bob.person.id);
  {
    auto other = storage_->begin(TxMode::kRead);  // the write lock is ours; reads still go
    ASSERT_TRUE(other.has_value());
  }

  // Deleting a team takes its projects and values; deleting a person their memberships.
  ASSERT_TRUE(tx->put_value(ann.project.id, {"A", "c", "t"}));
  ASSERT_TRUE(tx->add_project_member(ann.project.id, bob.person.id));
  ASSERT_TRUE(tx->delete_team(ann.team.id));
  EXPECT_FALSE(tx->project_by_id(ann.project.id).value().has_value());
  EXPECT_EQ(tx->value_count(ann.project.id).value(), 0);
  EXPECT_EQ(tx->teams_of(bob.person.id).value().size(), 1u);
  ASSERT_TRUE(tx->delete_team(bob.team.id));
  ASSERT_TRUE(tx->insert_token(bob.person.id, hash_token("bob-token")));
  ASSERT_TRUE(tx->delete_person(bob.person.id));
  EXPECT_FALSE(tx->person_by_token(hash_token("bob-token")).value().has_value());
  EXPECT_FALSE(tx->person_by_id(bob.person.id).value().has_value());
  ASSERT_TRUE(tx->commit());
}

TEST_P(StorageConformance, InvitationsAreFoundByTokenHashAndReplacedPerAddress) {
  const Seed ann = seed("ann@example.com");
  const Seed bob = seed("bob@example.com");
  auto tx = write();
  InvitationRecord first{
      ann.team.id,   "new@example.com",          "New@example.com",         hash_token("t1"),
      ann.person.id, "2030-01-01T00:00:00.000Z", "2030-01-15T00:00:00.000Z"};
  ASSERT_TRUE(tx->put_invitation(first));
  EXPECT_EQ(tx->invitation_by_token(hash_token("t1")).value()->email, "New@example.com");

  InvitationRecord renewed = first;
  renewed.token_hash = hash_token("t2");
  renewed.expires_at = "2030-02-01T00:00:00.000Z";
  ASSERT_TRUE(tx->put_invitation(renewed));
  EXPECT_FALSE(tx->invitation_by_token(hash_token("t1")).value().has_value());
  const auto found = tx->invitation_by_token(hash_token("t2")).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->token_hash, hash_token("t2"));
  EXPECT_EQ(found->expires_at, "2030-02-01T00:00:00.000Z");
  EXPECT_EQ(found->invited_by, ann.person.id);

  InvitationRecord other_team = first;
  other_team.team_id = bob.team.id;
  other_team.token_hash = hash_token("t3");
  other_team.invited_by = bob.person.id;
  other_team.expires_at = "2030-01-10T00:00:00.000Z";
  ASSERT_TRUE(tx->put_invitation(other_team));
  EXPECT_EQ(tx->invitations_for("new@example.com").value().size(), 2u);
  // Pending means not yet expired at the given time.
  EXPECT_EQ(tx->pending_invitations(bob.team.id, "2030-01-09T23:59:59.999Z").value().size(), 1u);
  EXPECT_EQ(tx->pending_invitations(bob.team.id, "2030-01-10T00:00:00.000Z").value().size(), 0u);

  EXPECT_TRUE(tx->delete_invitation(ann.team.id, "new@example.com").value());
  EXPECT_FALSE(tx->delete_invitation(ann.team.id, "new@example.com").value());
  // Invitations go with their team.
  ASSERT_TRUE(tx->delete_team(bob.team.id));
  ASSERT_TRUE(tx->put_invitation(first));
  ASSERT_TRUE(tx->delete_invitations_for("new@example.com"));
  EXPECT_EQ(tx->invitations_for("new@example.com").value().size(), 0u);
  ASSERT_TRUE(tx->put_invitation(first));
  ASSERT_TRUE(tx->delete_team(ann.team.id));
  EXPECT_EQ(tx->invitations_for("new@example.com").value().size(), 0u);
  ASSERT_TRUE(tx->commit());
}

// A key taken by someone else is refused by the schema itself.
TEST_P(StorageConformance, PublicKeyOfAnotherPersonIsAConstraintError) {
  const Seed ann = seed("ann@example.com");
  const Seed bob = seed("bob@example.com");
  auto tx = write();
  auto taken = tx->set_public_key(bob.person.id, ann.person.public_key);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, StorageError::Kind::kConstraint);
}

// Writers that check a version and then move it, racing from several threads and from two
// Storage objects on one database (as two relay processes would): exactly one wins each
// round, whatever the backend's way of getting there (SQLite's write lock, PostgreSQL's
// serialization failures, which the loser runs again as the service does).
TEST_P(StorageConformance, VersionGuardedWritesHaveExactlyOneWinner) {
  const Seed s = seed("ann@example.com");
  auto second = open_storage(url_);
  ASSERT_TRUE(second.has_value()) << second.error().detail;
  Storage* storages[] = {storage_.get(), second->get()};
  constexpr int kRounds = 20;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::int64_t expected = 1 + round;
    std::atomic<int> winners{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int attempt = 0; attempt < 50; ++attempt) {
          auto tx = storages[w % 2]->begin(TxMode::kWrite);
          if (!tx) break;
          auto project = (*tx)->project_by_id(s.project.id);
          if (!project) {
            if (project.error().kind == StorageError::Kind::kConflict) continue;
            break;
          }
          if ((*project)->encryption_version != expected) return;  // lost: someone moved it
          auto moved = (*tx)->set_encryption_version(s.project.id, expected + 1);
          auto value =
              moved ? (*tx)->put_value(s.project.id, {"W", std::to_string(w), "t"}) : moved;
          auto committed = value ? (*tx)->commit() : value;
          if (committed) {
            ++winners;
            return;
          }
          if (committed.error().kind != StorageError::Kind::kConflict) break;
        }
        ++failures;
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_EQ(read()->project_by_id(s.project.id).value()->encryption_version, expected + 1);
  }
}

// A connection goes back to its pool as soon as a transaction ends, before the database has
// answered the end of a read-only one, and a transaction's BEGIN travels with its first
// statement. On one reused connection (a pool of one), every transaction must still be one
// snapshot of its own: after a commit, a rollback, a failed statement or no statement at all,
// the next one sees what was committed meanwhile, and keeps seeing that until it ends.
TEST_P(StorageConformance, EachTransactionOnAReusedConnectionIsOneFreshSnapshot) {
  const Seed s = seed("ann@example.com");
  auto opened = open_storage(url_, StorageOptions{.pool_size = 1, .connection_wait_ms = 2000});
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  Storage& one = **opened;
  auto version_in = [&](Transaction& tx) {
    return tx.project_by_id(s.project.id).value()->encryption_version;
  };
  auto move_to = [&](std::int64_t version) {
    auto tx = write();
    ASSERT_TRUE(tx->set_encryption_version(s.project.id, version));
    ASSERT_TRUE(tx->commit());
  };
  auto seen = [&](bool commit) {
    auto tx = one.begin(TxMode::kRead).value();
    const std::int64_t version = version_in(*tx);
    if (commit) EXPECT_TRUE(tx->commit());
    return version;
  };

  EXPECT_EQ(seen(true), 1);
  move_to(2);
  EXPECT_EQ(seen(false), 2);  // ends without a commit
  move_to(3);
  EXPECT_EQ(seen(true), 3);
  {
    auto snapshot = one.begin(TxMode::kRead).value();
    EXPECT_EQ(version_in(*snapshot), 3);
    move_to(4);
    EXPECT_EQ(version_in(*snapshot), 3);  // one snapshot from its first statement on
    EXPECT_TRUE(snapshot->commit());
  }
  EXPECT_EQ(seen(true), 4);
  {
    // A first statement that fails (a duplicate address) ends what that transaction may do.
    auto failing = one.begin(TxMode::kWrite).value();
    auto duplicate =
        failing->insert_person({new_id(), "ann@example.com", "age1other", ""}, "ann@example.com");
    EXPECT_FALSE(duplicate.has_value());
  }
  {
    // Text the database refuses as a parameter (not UTF-8), or finds nothing for.
    auto odd = one.begin(TxMode::kRead).value();
    auto found = odd->project_by_id("\xff\xfe");
    EXPECT_TRUE(!found.has_value() || !found->has_value());
  }
  (void)one.begin(TxMode::kRead).value();  // no statement at all
  (void)one.begin(TxMode::kWrite).value();
  move_to(5);
  EXPECT_EQ(seen(true), 5);
  {
    auto tx = one.begin(TxMode::kWrite).value();
    EXPECT_EQ(version_in(*tx), 5);
    ASSERT_TRUE(tx->set_encryption_version(s.project.id, 6));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(read()->project_by_id(s.project.id).value()->encryption_version, 6);
  EXPECT_EQ(seen(true), 6);
}

// The schema version is recorded; a database from a newer relay is refused, not damaged, and
// one from an older release is brought up to date.
TEST_P(StorageConformance, SchemaVersionIsRecordedAndANewerOneRefused) {
  const Seed s = seed("ann@example.com");
  storage_.reset();
  const bool sqlite = url_.starts_with("sqlite:");
  GetParam().raw(url_, sqlite ? "PRAGMA user_version = 99"
                              : "INSERT INTO lockwell_schema (version) VALUES (99)");
  auto refused = open_storage(url_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().detail.find("newer relay"), std::string::npos)
      << refused.error().detail;

  GetParam().raw(url_, sqlite ? "PRAGMA user_version = " + std::to_string(kSchemaVersion)
                              : "DELETE FROM lockwell_schema WHERE version = 99");
  storage_ = open_storage(url_).value();
  EXPECT_EQ(read()->project_by_id(s.project.id).value()->name, "web");
}

// What the value writes are checked against: the version of the last membership change and
// the project's values as their list reply carries them.
TEST_P(StorageConformance, MembersVersionAndStoredBytes) {
  const Seed ann = seed("ann@example.com");
  auto tx = write();
  EXPECT_EQ(tx->project_by_id(ann.project.id).value()->members_version, 1);
  EXPECT_EQ(tx->stored_bytes(ann.project.id).value(), 0);
  ASSERT_TRUE(tx->set_encryption_version(ann.project.id, 7));
  ASSERT_TRUE(tx->set_members_version(ann.project.id, 5));
  const ProjectRecord read_back = *tx->project_by_id(ann.project.id).value();
  EXPECT_EQ(read_back.encryption_version, 7);
  EXPECT_EQ(read_back.members_version, 5);
  EXPECT_EQ(tx->projects_of(ann.person.id).value().at(0).members_version, 5);
  EXPECT_EQ(tx->projects_in_team(ann.team.id).value().at(0).members_version, 5);

  const std::string quoted_name = "A \"q\"\n\u00e9";
  ASSERT_TRUE(tx->put_value(ann.project.id, {quoted_name, std::string(100, 'c'), "t"}));
  ASSERT_TRUE(tx->put_value(ann.project.id, {"B", "cc", "t"}));
  EXPECT_EQ(value_reply_bytes(quoted_name, std::string(100, 'c')), 13 + 100 + 64);
  EXPECT_EQ(tx->stored_bytes(ann.project.id).value(), (13 + 100 + 64) + (3 + 2 + 64));
  ASSERT_TRUE(tx->put_value(ann.project.id, {"B", "c", "t"}));  // replacing counts once
  EXPECT_TRUE(tx->delete_value(ann.project.id, quoted_name).value());
  EXPECT_EQ(tx->stored_bytes(ann.project.id).value(), 3 + 1 + 64);
  ASSERT_TRUE(tx->commit());
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageConformance, ::testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return std::string(info.param.name); });

// PostgreSQL: the pool is bounded; a database that goes away fails transactions as
// unavailable and the same Storage works again once it is back, without reopening.
TEST(PostgresStorage, BoundedPoolAndRecoveryAfterAnOutage) {
  test::PostgresCluster cluster;  // private: this test stops it
  const std::string url = cluster.create_database();
  auto storage = open_storage(url, StorageOptions{.pool_size = 1, .connection_wait_ms = 200});
  ASSERT_TRUE(storage.has_value()) << storage.error().detail;
  const PersonRecord ann{new_id(), "ann@example.com", "age1ann", ""};
  {
    auto tx = (*storage)->begin(TxMode::kWrite).value();
    ASSERT_TRUE(tx->insert_person(ann, "ann@example.com"));
    // The one connection is in use: another transaction waits, then gives up as busy.
    auto second = (*storage)->begin(TxMode::kRead);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, StorageError::Kind::kBusy);
    ASSERT_TRUE(tx->commit());
  }

  // Idle connections die with a server restart; the first transaction after it still begins
  // (on a fresh connection), with no failed request in between.
  auto wide = open_storage(url, StorageOptions{.pool_size = 3, .connection_wait_ms = 200});
  ASSERT_TRUE(wide.has_value()) << wide.error().detail;
  {
    auto a = (*wide)->begin(TxMode::kRead).value();
    auto b = (*wide)->begin(TxMode::kRead).value();
    auto c = (*wide)->begin(TxMode::kWrite).value();
  }
  cluster.stop();
  cluster.start();
  for (TxMode mode : {TxMode::kRead, TxMode::kWrite}) {
    auto after_restart = (*wide)->begin(mode);
    ASSERT_TRUE(after_restart.has_value()) << after_restart.error().detail;
    EXPECT_EQ((*after_restart)->person_by_id(ann.id).value()->email, "ann@example.com");
  }

  cluster.stop();
  for (int i = 0; i < 3; ++i) {
    auto down = (*storage)->begin(TxMode::kRead);
    ASSERT_FALSE(down.has_value());
    EXPECT_EQ(down.error().kind, StorageError::Kind::kUnavailable) << down.error().detail;
  }
  cluster.start();
  auto tx = (*storage)->begin(TxMode::kRead);
  ASSERT_TRUE(tx.has_value()) << tx.error().detail;
  EXPECT_EQ((*tx)->person_by_id(ann.id).value()->email, "ann@example.com");
}

// A SQLite database written before value writes were versioned: every project's membership
// counts as changed at its current version, and the values' sizes are filled in.
TEST(OpenStorage, UpgradesAVersionOneSqliteDatabase) {
  const test::TempFolder folder("upgrade");
  const auto& dir = folder.path();
  const std::string url = "sqlite:" + (dir / "relay.sqlite3").string();
  sqlite_raw(url, std::string(sqlite::kVersion1) + R"sql(
      INSERT INTO people VALUES ('p', 'a@x', 'a@x', 'age1k', '', 't');
      INSERT INTO teams VALUES ('t', 'team', 'p', 0, 0, 't');
      INSERT INTO projects VALUES ('j', 't', 'p', 'web', 4, 't');
      INSERT INTO project_values VALUES ('j', 'N"é', 'YWJj', 't');
      PRAGMA user_version = 1;)sql");
  {
    auto storage = open_storage(url);
    ASSERT_TRUE(storage.has_value()) << storage.error().detail;
    auto tx = (*storage)->begin(TxMode::kRead).value();
    const ProjectRecord project = *tx->project_by_id("j").value();
    EXPECT_EQ(project.encryption_version, 4);
    EXPECT_EQ(project.members_version, 4);
    EXPECT_EQ(tx->stored_bytes("j").value(), value_reply_bytes("N\"é", "YWJj"));
  }
  // Opening it again changes nothing more.
  EXPECT_TRUE(open_storage(url).has_value());
}

TEST(OpenStorage, RefusesUnknownUrlsAndNeverEchoesAPassword) {
  EXPECT_FALSE(open_storage("mysql://x").has_value());
  EXPECT_FALSE(open_storage("sqlite:").has_value());
  const auto folder = std::filesystem::temp_directory_path() / ("lockwell-nopg-" + new_id());
  const std::string urls[] = {
      "postgresql://lockwell:Pa55-w0rd-x@/nodb?host=" + folder.string() + "&port=1",
      "postgres://lockwell:Pa55-w0rd-x@127.0.0.1:1/nodb?connect_timeout=2"};
  for (const std::string& url : urls) {
    auto refused = open_storage(url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().kind, StorageError::Kind::kUnavailable);
    EXPECT_EQ(refused.error().detail.find("Pa55-w0rd-x"), std::string::npos)
        << refused.error().detail;
  }
}

}  // namespace
}  // namespace lockwell::relay_server
