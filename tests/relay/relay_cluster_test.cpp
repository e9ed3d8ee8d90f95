// Several relay processes on one PostgreSQL database (the throwaway test cluster): races for
// the same project through different relays, a relay killed in the middle of a large
// re-encryption, and a database that goes away and comes back. Values are checked with
// Debian's age and keys from age-keygen, as the interoperability tests do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/wait.h>

#include <barrier>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "core/age.h"
#include "core/base64.h"
#include "core/identity.h"
#include "relay/storage/ids.h"
#include "relay/storage/storage.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"

extern char** environ;

namespace lockwell::relay_server::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs argv (from PATH) with stdin from a file; answers the exit status, -1 when it did not run.
int run_tool(const std::vector<std::string>& argv, const fs::path& in) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A key made by age-keygen: its file and its recipient.
struct AgeKey {
  fs::path file;
  std::string recipient;
};

AgeKey age_keygen(const fs::path& dir, const std::string& name) {
  const fs::path file = dir / (name + ".key");
  EXPECT_EQ(run_tool({"age-keygen", "-o", file.string()}, {}), 0) << "age-keygen";
  const std::string text = read_text(file);
  const std::string marker = "# public key: ";
  const auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos);
  return {file, text.substr(at + marker.size(), text.find('\n', at) - at - marker.size())};
}

std::string encrypt_for(const std::string& plaintext, const std::vector<std::string>& recipients) {
  std::vector<core::Recipient> keys;
  for (const auto& r : recipients) keys.push_back(core::Recipient::parse(r).value());
  return core::encrypt_to_b64(
             std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
             keys)
      .value();
}

// Whether Debian's age, given key, opens the base64 ciphertext.
bool age_opens(const AgeKey& key, const std::string& ciphertext, const fs::path& dir) {
  const auto bytes = core::base64_decode(ciphertext).value();
  const fs::path file = dir / ("value-" + new_id() + ".age");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const int status = run_tool({"age", "-d", "-i", key.file.string()}, file);
  fs::remove(file);
  return status == 0;
}

struct Person {
  TestPerson api;
  AgeKey key;
};

// A project's state as one relay answers it.
struct ProjectState {
  std::int64_t version = 0;
  std::set<std::string> members;
  std::map<std::string, std::string> values;  // name -> ciphertext
  bool operator==(const ProjectState&) const = default;
};

class RelayCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lockwell-cluster-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    url_ = test::PostgresCluster::shared().create_database();
    for (int i = 0; i < 3; ++i)
      relays_.push_back(std::make_unique<test::RelayProcess>(
          std::vector<std::string>{"--database-pool", "4"}, url_));
  }
  void TearDown() override {
    relays_.clear();
    test::PostgresCluster::shared().drop_database(url_);
    fs::remove_all(dir_);
  }
  Api api(std::size_t relay) const { return Api(relays_.at(relay)->base_url()); }

  Person person(const std::string& name) {
    Person p{{}, age_keygen(dir_, name)};
    const Answer answer = api(0).send(
        "POST", "/people", {{"email", name + "@example.com"}, {"public_key", p.key.recipient}});
    EXPECT_EQ(answer.status, 201) << answer.raw;
    p.api = {answer.body["person"]["id"], answer.body["person"]["email"], answer.body["token"],
             p.key.recipient};
    return p;
  }

  // A project of owner's with the others in its team and on it, holding count values
  // encrypted to every member (written straight into the database, which is faster than
  // count requests).
  std::string shared_project(const Person& owner, const std::vector<const Person*>& others,
                             int count) {
    const Answer created = api(0).send("POST", "/projects", {{"name", "shared"}}, owner.api.token);
    EXPECT_EQ(created.status, 201) << created.raw;
    const std::string id = created.body["project"]["id"];
    const std::string team = created.body["project"]["team_id"];
    std::vector<std::string> recipients = {owner.key.recipient};
    for (const Person* p : others) recipients.push_back(p->key.recipient);
    auto storage = open_storage(url_).value();
    auto tx = storage->begin(TxMode::kWrite).value();
    for (const Person* p : others) {
      EXPECT_TRUE(tx->put_team_member({team, p->api.id, TeamRole::kMember, false, false}));
      EXPECT_TRUE(tx->add_project_member(id, p->api.id));
    }
    for (int i = 0; i < count; ++i) {
      const std::string name = "VALUE_" + std::to_string(i);
      EXPECT_TRUE(
          tx->put_value(id, {name, encrypt_for("secret " + name, recipients), now_iso8601()}));
    }
    EXPECT_TRUE(tx->set_encryption_version(id, 2));
    EXPECT_TRUE(tx->commit());
    return id;
  }

  ProjectState state(std::size_t relay, const std::string& project, const Person& reader) const {
    ProjectState s;
    const Answer detail = api(relay).get("/projects/" + project, reader.api.token);
    EXPECT_EQ(detail.status, 200) << detail.raw;
    if (detail.status != 200) return s;
    s.version = detail.body["project"]["encryption_version"];
    for (const auto& m : detail.body["members"])
      s.members.insert(m["person_id"].get<std::string>());
    const Answer keys = api(relay).get("/projects/" + project + "/keys", reader.api.token);
    EXPECT_EQ(keys.status, 200) << keys.raw;
    for (const auto& k : keys.body["keys"]) s.values[k["name"]] = k["ciphertext"];
    return s;
  }

  // Every value of the state re-encrypted to the given people.
  static json reencrypted(const ProjectState& s, const std::vector<const Person*>& people) {
    std::vector<std::string> recipients;
    for (const Person* p : people) recipients.push_back(p->key.recipient);
    json keys = json::object();
    for (const auto& [name, ciphertext] : s.values)
      keys[name] = encrypt_for("secret " + name, recipients);
    return keys;
  }

  fs::path dir_;
  std::string url_;
  std::vector<std::unique_ptr<test::RelayProcess>> relays_;
};

// Two people change the same project's membership at the same moment through different
// relays, 100 times: the owner removes one member while another member leaves. Exactly one
// wins each round (the other is told its version is stale), and afterwards every current
// member opens every value with age and the person who went opens none.
TEST_F(RelayCluster, MembershipRacesThroughDifferentRelaysHaveOneWinner) {
  const Person ann = person("ann");
  const Person bob = person("bob");
  const Person cai = person("cai");
  const std::string project = shared_project(ann, {&bob, &cai}, 3);
  const std::string members_path = "/projects/" + project + "/members/";

  for (int round = 0; round < 100; ++round) {
    const ProjectState before = state(2, project, ann);
    ASSERT_EQ(before.members.size(), 3u) << "round " << round;
    const json removal{{"expected_version", before.version},
                       {"keys", reencrypted(before, {&ann, &bob})}};
    const json leaving{{"expected_version", before.version},
                       {"keys", reencrypted(before, {&ann, &cai})}};
    Answer removed, left;
    std::barrier start(2);
    std::thread owner([&] {
      const Api a = api(0);
      start.arrive_and_wait();
      removed = a.send("DELETE", members_path + cai.api.id, removal, ann.api.token);
    });
    std::thread member([&] {
      const Api b = api(1);
      start.arrive_and_wait();
      left = b.send("DELETE", members_path + bob.api.id, leaving, bob.api.token);
    });
    owner.join();
    member.join();

    const bool owner_won = removed.status == 200;
    ASSERT_NE(owner_won, left.status == 200) << "round " << round << ": exactly one must win\n"
                                             << removed.raw << "\n"
                                             << left.raw;
    const Answer& loser = owner_won ? left : removed;
    EXPECT_EQ(loser.status, 409) << loser.raw;
    EXPECT_EQ(loser.code(), "version_conflict") << loser.raw;

    const Person& gone = owner_won ? cai : bob;
    const Person& stayed = owner_won ? bob : cai;
    const ProjectState after = state(2, project, ann);
    EXPECT_EQ(after.version, before.version + 1);
    EXPECT_EQ(after.members, (std::set<std::string>{ann.api.id, stayed.api.id}));
    EXPECT_EQ(api(2).get("/projects/" + project, gone.api.token).code(), "not_found");
    for (const auto& [name, ciphertext] : after.values) {
      EXPECT_TRUE(age_opens(ann.key, ciphertext, dir_)) << name;
      EXPECT_TRUE(age_opens(stayed.key, ciphertext, dir_)) << name;
      EXPECT_FALSE(age_opens(gone.key, ciphertext, dir_))
          << name << " still opens for " << gone.api.email;
    }

    // The owner brings them back for the next round, through the third relay.
    const Answer back = api(2).send("POST", "/projects/" + project + "/members",
                                    {{"person_id", gone.api.id},
                                     {"expected_version", after.version},
                                     {"keys", reencrypted(after, {&ann, &bob, &cai})}},
                                    ann.api.token);
    ASSERT_EQ(back.status, 200) << back.raw;
    if (HasFailure()) return;
  }
}

// Value writes to two projects of one owner, interleaved as two relays run them: each reads
// every value of its project and of the owner's projects (the size, count and storage checks)
// and then writes one. They share no record, so neither may abort the other. Two writes to one
// project both move its version: the later one to do so fails as a conflict (and its request runs
// again from the start).
TEST_F(RelayCluster, ValueWritesOnlyConflictWithinOneProject) {
  const Person ann = person("ann");
  const std::string one = shared_project(ann, {}, 200);
  const std::string two = shared_project(ann, {}, 200);
  auto storage = open_storage(url_).value();
  const auto write = [&](Transaction& tx, const std::string& project, const Person& owner,
                         const std::string& name) {
    EXPECT_TRUE(tx.stored_bytes(project));
    EXPECT_TRUE(tx.value_count(project));
    EXPECT_TRUE(tx.owned_value_count(owner.api.id));
    EXPECT_TRUE(
        tx.put_value(project, {name, encrypt_for(name, {owner.key.recipient}), now_iso8601()}));
  };

  auto first = storage->begin(TxMode::kProjectWrite).value();
  auto second = storage->begin(TxMode::kProjectWrite).value();
  write(*first, one, ann, "NEW_ONE");
  write(*second, two, ann, "NEW_TWO");
  ASSERT_TRUE(first->set_encryption_version(one, 3));
  ASSERT_TRUE(second->set_encryption_version(two, 3));
  EXPECT_TRUE(first->commit());
  EXPECT_TRUE(second->commit());

  first = storage->begin(TxMode::kProjectWrite).value();
  second = storage->begin(TxMode::kProjectWrite).value();
  write(*first, one, ann, "A");
  write(*second, one, ann, "B");
  ASSERT_TRUE(first->set_encryption_version(one, 4));
  ASSERT_TRUE(first->commit());
  auto moved = second->set_encryption_version(one, 4);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, StorageError::Kind::kConflict);
  second.reset();
  EXPECT_EQ(state(0, one, ann).values.count("B"), 0u);
}

// A value written through one relay while a member is removed through another, both prepared
// against the same version, 30 times: exactly one goes through. Either the value came first
// (the removal, which did not re-encrypt it, is stale) or the removal did (the value may be
// encrypted to the person who went). No value ever opens for a removed member.
TEST_F(RelayCluster, ValueWritesRacingAMembershipChangeHaveOneWinner) {
  const Person ann = person("ann");
  const Person bob = person("bob");
  const std::string project = shared_project(ann, {&bob}, 40);
  for (int round = 0; round < 30; ++round) {
    const ProjectState before = state(2, project, ann);
    ASSERT_EQ(before.members.size(), 2u) << "round " << round;
    const std::string name = "NEW_" + std::to_string(round);
    const json put{
        {"ciphertext", encrypt_for("secret " + name, {ann.key.recipient, bob.key.recipient})},
        {"expected_version", before.version}};
    const json removal{{"expected_version", before.version}, {"keys", reencrypted(before, {&ann})}};
    Answer written, removed;
    std::barrier start(2);
    std::thread writer([&] {
      const Api a = api(0);
      start.arrive_and_wait();
      written = a.send("PUT", "/projects/" + project + "/keys/" + name, put, bob.api.token);
    });
    std::thread owner([&] {
      const Api b = api(1);
      start.arrive_and_wait();
      removed = b.send("DELETE", "/projects/" + project + "/members/" + bob.api.id, removal,
                       ann.api.token);
    });
    writer.join();
    owner.join();

    const bool value_won = written.status == 200;
    ASSERT_NE(value_won, removed.status == 200) << "round " << round << ": exactly one must win\n"
                                                << written.raw << "\n"
                                                << removed.raw;
    if (value_won) {
      EXPECT_EQ(removed.code(), "version_conflict") << removed.raw;
    } else {
      // Refused for the removal, or for the member who is no longer on the project.
      EXPECT_TRUE(written.code() == "members_changed" || written.code() == "not_found")
          << written.raw;
    }
    const ProjectState after = state(2, project, ann);
    EXPECT_EQ(after.version, before.version + 1);
    for (const auto& [value, ciphertext] : after.values) {
      EXPECT_TRUE(age_opens(ann.key, ciphertext, dir_)) << value;
      if (!value_won) {
        EXPECT_FALSE(age_opens(bob.key, ciphertext, dir_)) << value;
      }
    }
    if (value_won) continue;
    // The owner brings the member back for the next round.
    const Answer back = api(2).send("POST", "/projects/" + project + "/members",
                                    {{"person_id", bob.api.id},
                                     {"expected_version", after.version},
                                     {"keys", reencrypted(after, {&ann, &bob})}},
                                    ann.api.token);
    ASSERT_EQ(back.status, 200) << back.raw;
    if (HasFailure()) return;
  }
}

// The number of transactions of the database that have written something and not ended.
int open_writes(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* result =
      PQexec(conn,
             "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
             "AND backend_xid IS NOT NULL AND pid <> pg_backend_pid()");
  const int count =
      PQresultStatus(result) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(result, 0, 0)) : -1;
  PQclear(result);
  PQfinish(conn);
  return count;
}

// kill -9 of the relay that is writing a large re-encryption, caught while its transaction has
// written rows and not committed: the other relays keep answering, and the project is exactly
// as before the change (or, had the commit got through, exactly as after it), never a mix.
// Then the same change through another relay succeeds: nothing was left locked.
TEST_F(RelayCluster, KillingARelayMidReencryptionLeavesBeforeOrAfter) {
  const Person ann = person("ann");
  const Person bob = person("bob");
  const Person cai = person("cai");
  const std::string project = shared_project(ann, {&bob}, 1500);
  {
    auto storage = open_storage(url_).value();
    auto tx = storage->begin(TxMode::kWrite).value();
    const auto team = tx->project_by_id(project).value()->team_id;
    ASSERT_TRUE(tx->put_team_member({team, cai.api.id, TeamRole::kMember, false, false}));
    ASSERT_TRUE(tx->commit());
  }
  const ProjectState before = state(1, project, ann);
  ASSERT_EQ(before.values.size(), 1500u);
  const json keys = reencrypted(before, {&ann, &bob, &cai});
  const json change{
      {"person_id", cai.api.id}, {"expected_version", before.version}, {"keys", keys}};

  Answer answer;
  std::thread writer([&] {
    answer = api(0).send("POST", "/projects/" + project + "/members", change, ann.api.token);
  });
  bool caught = false;
  for (int i = 0; i < 200000 && !caught; ++i) caught = open_writes(url_) > 0;
  relays_[0]->kill_hard();
  writer.join();
  ASSERT_TRUE(caught) << "the re-encryption's transaction was never seen writing";
  EXPECT_EQ(answer.status, 0) << "the killed relay answered: " << answer.raw;

  for (std::size_t relay : {1u, 2u}) {
    const ProjectState now = state(relay, project, ann);
    if (now.version == before.version) {
      EXPECT_EQ(now, before) << "relay " << relay;
    } else {
      EXPECT_EQ(now.version, before.version + 1);
      EXPECT_EQ(now.members, (std::set<std::string>{ann.api.id, bob.api.id, cai.api.id}));
      for (const auto& [name, ciphertext] : now.values) ASSERT_EQ(ciphertext, keys[name]) << name;
    }
  }
  if (state(1, project, ann).version == before.version) {
    const Answer retried =
        api(1).send("POST", "/projects/" + project + "/members", change, ann.api.token);
    ASSERT_EQ(retried.status, 200) << retried.raw;
  }
  const ProjectState after = state(2, project, cai);
  EXPECT_EQ(after.version, before.version + 1);
  EXPECT_TRUE(age_opens(cai.key, after.values.at("VALUE_0"), dir_));
  EXPECT_TRUE(age_opens(bob.key, after.values.at("VALUE_1499"), dir_));
}

// A database that goes away: requests answer 503 "database_unavailable" while it is down and
// succeed again once it is back, from the same relay process. The password in the database
// URL never reaches the log.
TEST(RelayOutage, AnswersUnavailableWhileTheDatabaseIsDownAndRecoversByItself) {
  test::PostgresCluster cluster;  // private: this test stops it
  std::string url = cluster.create_database();
  url.replace(url.find("user=lockwell"), 13, "user=lockwell&password=pw-not-for-logs");
  test::RelayProcess relay({}, url);
  const Api a(relay.base_url());
  const TestPerson ann = register_person(a, "ann@example.com");
  ASSERT_EQ(a.get("/projects", ann.token).status, 200);

  EXPECT_EQ(a.get("/healthz").body["database"], "ok");
  cluster.stop();
  const Answer health = a.get("/healthz");
  EXPECT_EQ(health.status, 503) << health.raw;
  EXPECT_EQ(health.code(), "database_unavailable") << health.raw;
  for (int i = 0; i < 3; ++i) {
    const Answer down = a.get("/projects", ann.token);
    EXPECT_EQ(down.status, 503) << down.raw;
    EXPECT_EQ(down.code(), "database_unavailable") << down.raw;
  }
  const Answer write = a.send("POST", "/projects", {{"name", "while down"}}, ann.token);
  EXPECT_EQ(write.code(), "database_unavailable") << write.raw;

  cluster.start();
  EXPECT_EQ(a.get("/healthz").status, 200);
  const Answer up = a.get("/projects", ann.token);
  EXPECT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(a.send("POST", "/projects", {{"name", "after"}}, ann.token).status, 201);
  relay.stop();
  const std::string log = read_text(relay.log_path());
  EXPECT_NE(log.find("storage:"), std::string::npos) << "the outage was not logged";
  EXPECT_EQ(log.find("pw-not-for-logs"), std::string::npos);
}

}  // namespace
}  // namespace lockwell::relay_server::testing
