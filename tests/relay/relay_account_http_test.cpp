// Key rotation, account deletion and SMTP delivery over real HTTP against lockwell-relay
// processes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands/account.h"
#include "relay/storage/ids.h"
#include "relay/storage/storage.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"
#include "tests/support/smtp_sink.h"

namespace lockwell::relay_server::testing {
namespace {

using nlohmann::json;

std::string unique(const std::string& who) {
  static std::atomic<int> counter{0};
  return who + std::to_string(++counter) + "@example.com";
}

// Counts rows straight from the database, outside the relay.
long long count_rows(const std::string& database_url, const std::string& sql,
                     const std::string& parameter) {
  return test::count_rows(database_url, sql, parameter);
}

// Reads the whole file as bytes through the stream buffer. The mail tests use it to read the
// relay's log after the process has stopped.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a new relay process from SetUp, owned by relay_ and dropped with the fixture, so
// no test sees another's data.
class RelayAccount : public ::testing::Test {
 protected:
  void SetUp() override { relay_ = std::make_unique<test::RelayProcess>(); }
  Api api() const { return Api(relay_->base_url()); }
  // Takes the first entry of p's team list. The deletion test shows that entry is the person's own
  // team: a transferred team appears at index 1, and new projects still land in teams[0].
  std::string team_of(const TestPerson& p) const {
    return api().get("/teams", p.token).body["teams"][0]["id"];
  }
  // An invitation into the admin's team, accepted by p with the link's token (nothing when p is
  // in the team already).
  void add_to_team(const TestPerson& admin, const TestPerson& p) const {
    // The admin sends the invite. An already_in_team answer returns early, so calling this twice
    // for the same pair is harmless.
    const Answer invited = api().send("POST", "/teams/" + team_of(admin) + "/invites",
                                      {{"email", p.email}}, admin.token);
    if (invited.code() == "already_in_team") return;
    ASSERT_EQ(invited.status, 200) << invited.raw;
    const std::string link = invited.body["link"];
    // The invitation token is the last path segment of the link. For example, a link ending in
    // "/abc" is accepted as {"token": "abc"} with p's own token.
    ASSERT_EQ(api()
                  .send("POST", "/invitations/accept",
                        {{"token", link.substr(link.rfind('/') + 1)}}, p.token)
                  .status,
              200);
  }
  // A project of owner's, shared with members, holding the named values (all encrypted to
  // everyone). Answers the project id; its version is 1 + members.size() + values.size().
  std::string shared_project(const TestPerson& owner, const std::vector<TestPerson>& members,
                             const std::vector<std::string>& values, const std::string& name) {
    const Api a = api();
    const std::string id =
        a.send("POST", "/projects", {{"name", name}}, owner.token).body["project"]["id"];
    // A new project starts at version 1, and each member add must name the current version and
    // raises it by one. For example, two members are added at versions 1 and 2, leaving version 3;
    // one value then makes it 4.
    std::int64_t version = 1;
    for (const auto& m : members) {
      add_to_team(owner, m);
      EXPECT_EQ(
          a.send("POST", "/projects/" + id + "/members",
                 {{"person_id", m.id}, {"expected_version", version}, {"keys", json::object()}},
                 owner.token)
              .status,
          200);
      ++version;
    }
    for (const auto& v : values) {
      // Each value is encrypted to every member plus the owner. For example, two members give
      // ciphertext_for(3).
      EXPECT_EQ(put_value(a, id, v, ciphertext_for(members.size() + 1), owner.token).status, 200);
    }
    return id;
  }
  // Joins the raw bodies of the project detail and its keys as reader sees them. Tests compare
  // this string before and after a refused request to show nothing changed.
  std::string state_of(const std::string& project, const TestPerson& reader) const {
    return api().get("/projects/" + project, reader.token).raw +
           api().get("/projects/" + project + "/keys", reader.token).raw;
  }

  std::unique_ptr<test::RelayProcess> relay_;
};

TEST_F(RelayAccount, RotationAnswersTheClientsFingerprintAndMailsTheOthers) {
  const Api a = api();
  const TestPerson owner = register_person(a, unique("owner"));
  const TestPerson rotator = register_person(a, unique("rotator"));
  const TestPerson third = register_person(a, unique("third"));
  // web has two other members and a value, empty has a member but no values, and own is the
  // rotator's solo project with a value. Only projects holding values are expected back as
  // awaiting re-encryption.
  const std::string web = shared_project(owner, {rotator, third}, {"API_KEY"}, "web");
  const std::string empty = shared_project(owner, {rotator}, {}, "empty");
  const std::string own =
      a.send("POST", "/projects", {{"name", "mine"}}, rotator.token).body["project"]["id"];
  ASSERT_EQ(put_value(a, own, "SOLO", ciphertext_for(1), rotator.token).status, 200);
  Outbox outbox(relay_->data_dir() / "outbox");
  // Earlier invitations may already sit in the outbox. Only messages from index before onward are
  // checked, which assumes new mail is appended after them.
  const std::size_t before = outbox.count();

  const std::string new_key = core::Identity::generate().recipient().as_str();
  const Answer rotated =
      a.send("POST", "/people/me/rotate-key", {{"public_key", " " + new_key}}, rotator.token);
  ASSERT_EQ(rotated.status, 200) << rotated.raw;
  // The relay's fingerprint must match the one the client command computes from the same key, so a
  // person can compare them.
  EXPECT_EQ(rotated.body["fingerprint"], commands::fingerprint(new_key));
  EXPECT_EQ(rotated.body["projects_awaiting_reencryption"],
            json::parse(R"([{"id":")" + own + R"(","name":"mine"},{"id":")" + web +
                        R"(","name":"web"}])"));
  const Answer detail = a.get("/projects/" + web, owner.token);
  // Index 1 is the rotator, the first member added after the owner. The owner sees the new key at
  // once.
  EXPECT_EQ(detail.body["members"][1]["public_key"], new_key);
  (void)empty;
  // The relay's record of the person, as a client reconciling a rotation reads it.
  const Answer me = a.get("/people/me", rotator.token);
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(
      me.body["person"],
      json({{"id", rotator.id}, {"email", rotator.email}, {"public_key", new_key}, {"name", ""}}));

  // One mail to each other member of the waiting projects, none to the rotator.
  const auto mails = outbox.wait_for(before + 2);
  ASSERT_EQ(mails.size(), before + 2);
  std::vector<std::string> recipients;
  for (std::size_t i = before; i < mails.size(); ++i) {
    const std::string& mail = mails[i];
    EXPECT_NE(mail.find(commands::fingerprint(new_key)), std::string::npos) << mail;
    EXPECT_NE(mail.find("\"web\""), std::string::npos) << mail;
    EXPECT_EQ(mail.find("\"empty\""), std::string::npos) << mail;
    EXPECT_NE(mail.find("adds " + rotator.email + " again"), std::string::npos) << mail;
    EXPECT_NE(mail.find("any member of the project who can still open all of its values"),
              std::string::npos)
        << mail;
    EXPECT_EQ(mail.find("the owner of each project"), std::string::npos) << mail;
    // Cuts the To: header value up to its CRLF; for example "To: a@x\r\n" yields "a@x". Both lists
    // are sorted because the order of the mails is not checked.
    recipients.push_back(mail.substr(mail.find("To: ") + 4,
                                     mail.find("\r\n", mail.find("To: ")) - mail.find("To: ") - 4));
  }
  std::ranges::sort(recipients);
  std::vector<std::string> expected = {owner.email, third.email};
  std::ranges::sort(expected);
  EXPECT_EQ(recipients, expected);

  // Re-adding the rotated member restores their access; a member who is not the owner may do it.
  const Answer readded = a.send("POST", "/projects/" + web + "/members",
                                {{"person_id", rotator.id},
                                 {"expected_version", 5},
                                 {"keys", {{"API_KEY", ciphertext_for(3)}}}},
                                third.token);
  EXPECT_EQ(readded.status, 200) << readded.raw;

  // Refusals follow: a key another person holds, a malformed key, and a body without public_key.
  // The last check shows none of them replaced the rotated key.
  EXPECT_EQ(
      a.send("POST", "/people/me/rotate-key", {{"public_key", owner.public_key}}, rotator.token)
          .code(),
      "public_key_taken");
  EXPECT_EQ(
      a.send("POST", "/people/me/rotate-key", {{"public_key", "age1nope"}}, rotator.token).code(),
      "invalid_public_key");
  EXPECT_EQ(a.send("POST", "/people/me/rotate-key", json::object(), rotator.token).code(),
            "bad_request");
  EXPECT_EQ(a.get("/projects/" + web, owner.token).body["members"][1]["public_key"], new_key);
}

// Deleting the account of a team's admin takes nothing other people use: a project others are
// on stops it; once they are off it, the team passes to the member who joined it first (told
// by mail), the person's lone projects go, and the rest stays as it was.
TEST_F(RelayAccount, DeletionTakesNothingOthersUse) {
  const Api a = api();
  const TestPerson admin = register_person(a, unique("admin"));
  const TestPerson first = register_person(a, unique("first"));
  const TestPerson later = register_person(a, unique("later"));
  // Version 4 is 1 + one member + two values.
  const std::string shared = shared_project(admin, {first}, {"A", "B"}, "shared");  // version 4
  add_to_team(admin, later);
  const std::string solo =
      a.send("POST", "/projects", {{"name", "solo"}}, admin.token).body["project"]["id"];
  const std::string team = team_of(admin);
  const std::string team_name = admin.email + "'s team";
  ASSERT_EQ(
      a.send("POST", "/teams/" + team + "/invites", {{"email", unique("pending")}}, admin.token)
          .status,
      200);
  // An invitation the admin sent into another team goes with the admin.
  ASSERT_EQ(a.send("PATCH", "/teams/" + team_of(first), {{"members_can_manage_people", true}},
                   first.token)
                .status,
            200);
  add_to_team(first, admin);
  ASSERT_EQ(a.send("POST", "/teams/" + team_of(first) + "/invites", {{"email", unique("p2")}},
                   admin.token)
                .status,
            200);

  // first receives the team because first joined it before later did: shared_project added first
  // before add_to_team(later) ran.
  const json transferred =
      json::array({{{"id", team}, {"name", team_name}, {"new_admin_person_id", first.id}}});
  // The preview changes nothing. shared blocks because first is still on it, solo would be
  // deleted, and no project needs re-encryption.
  const Answer preview = a.get("/people/me/deletion", admin.token);
  ASSERT_EQ(preview.status, 200) << preview.raw;
  EXPECT_EQ(preview.body, json({{"blocking_projects", {{{"id", shared}, {"name", "shared"}}}},
                                {"deleted_projects", {{{"id", solo}, {"name", "solo"}}}},
                                {"deleted_teams", json::array()},
                                {"transferred_teams", transferred},
                                {"reencryption_projects", json::array()}}));

  const std::string before =
      state_of(shared, first) + a.get("/teams/" + team + "/members", first.token).raw;
  // The refusal is 409 with a message naming the blocking project. The snapshot taken just before
  // shows the project and the team members are unchanged.
  const Answer refused = a.send("DELETE", "/people/me", json::object(), admin.token);
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.code(), "account_in_shared_projects");
  EXPECT_EQ(refused.body["message"],
            "Other people still use projects that would be deleted with your account: "
            "\"shared\". Delete those projects, or remove the other members from them, before "
            "deleting your account.");
  EXPECT_EQ(state_of(shared, first) + a.get("/teams/" + team + "/members", first.token).raw,
            before);

  // Removing first at version 4 re-encrypts A and B to the admin alone, one recipient each. That
  // leaves shared used by nobody else, so it no longer blocks the deletion.
  ASSERT_EQ(a.send("DELETE", "/projects/" + shared + "/members/" + first.id,
                   {{"expected_version", 4},
                    {"keys", {{"A", ciphertext_for(1)}, {"B", ciphertext_for(1)}}}},
                   admin.token)
                .status,
            200);
  Outbox outbox(relay_->data_dir() / "outbox");
  // shared is now listed among the deleted projects, next to solo, because only the admin remains
  // on it.
  const Answer deleted = a.send("DELETE", "/people/me", json::object(), admin.token);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body,
            json({{"deleted_teams", json::array()},
                  {"deleted_projects",
                   {{{"id", shared}, {"name", "shared"}}, {{"id", solo}, {"name", "solo"}}}},
                  {"transferred_teams", transferred}}));

  // The team is the first member's now; the later one stays a member; the first member's own
  // projects still go to their own team.
  const Answer teams = a.get("/teams", first.token);
  // first now has their own team at index 0 and the transferred team at index 1. Renaming the team
  // with first's token shows they hold admin rights there.
  ASSERT_EQ(teams.body["teams"].size(), 2u) << teams.raw;
  EXPECT_EQ(teams.body["teams"][1]["id"], team);
  EXPECT_EQ(teams.body["teams"][1]["your_role"], "admin");
  EXPECT_EQ(a.get("/teams", later.token).body["teams"][1]["your_role"], "member");
  EXPECT_EQ(a.send("PATCH", "/teams/" + team, {{"name", "Renamed"}}, first.token).status, 200);
  EXPECT_EQ(a.send("POST", "/projects", {{"name", "next"}}, first.token).body["project"]["team_id"],
            team_of(first));
  // Mail is written after the answers, the invitations' possibly still on their way: the
  // first member is told once that the team is theirs now.
  const std::string told = "To: " + first.email;
  const std::string subject = "Subject: You now administer \"" + team_name + "\"";
  std::vector<std::string> transfers;
  // Polls for up to 200 passes with 50 ms sleeps, about ten seconds. transfers is rebuilt on each
  // pass, so the final count comes from a single scan of the outbox, and exactly one such mail is
  // expected.
  for (int i = 0; i < 200 && transfers.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    transfers.clear();
    for (const std::string& mail : outbox.messages()) {
      if (mail.find(told) != std::string::npos && mail.find(subject) != std::string::npos) {
        transfers.push_back(mail);
      }
    }
  }
  EXPECT_EQ(transfers.size(), 1u);

  // The admin's token no longer authenticates.
  EXPECT_EQ(a.get("/projects", admin.token).code(), "unauthorized");
  const std::string db = relay_->database_url();
  const std::string& id = admin.id;
  // Direct queries show the admin's rows are gone everywhere. The team itself survives under its
  // new admin, and shared's values went with the project.
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM people WHERE id = ?1", id), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM tokens WHERE person_id = ?1", id), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM team_members WHERE person_id = ?1", id), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM project_members WHERE person_id = ?1", id), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM invitations WHERE invited_by = ?1", id), 0);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM teams WHERE id = ?1", team), 1);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM project_values WHERE project_id = ?1", shared), 0);
}

// A project the person owns in a team they do not administer, still used by others, stops
// the deletion and nothing changes.
TEST_F(RelayAccount, DeletionRefusesWhileOthersUseAProjectThePersonOwns) {
  const Api a = api();
  const TestPerson admin = register_person(a, unique("admin"));
  const TestPerson owner = register_person(a, unique("owner"));
  const TestPerson user = register_person(a, unique("user"));
  add_to_team(admin, owner);
  add_to_team(admin, user);
  // Projects are created in their creator's team, so this situation only arises from data the
  // relay did not write itself (an ownership moved by an operator): build it in the database.
  const std::string project = new_id();
  {
    // Opens the relay's database directly and writes the project in one committed transaction. The
    // block scope closes the storage before any HTTP request runs.
    auto storage = open_storage(relay_->database_url()).value();
    auto tx = storage->begin(TxMode::kWrite).value();
    // The project is at version 1, owned by owner, and placed in the admin's team, which owner
    // does not administer. Both owner and user are added as members.
    ASSERT_TRUE(tx->insert_project({project, "Billing API", owner.id, team_of(admin), 1}));
    ASSERT_TRUE(tx->add_project_member(project, owner.id));
    ASSERT_TRUE(tx->add_project_member(project, user.id));
    ASSERT_TRUE(tx->commit());
  }
  // The snapshot also covers owner's team list, so a partial deletion of their memberships would
  // show up.
  const std::string before = state_of(project, user) + a.get("/teams", owner.token).raw;
  const Answer refused = a.send("DELETE", "/people/me", json::object(), owner.token);
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.code(), "account_in_shared_projects");
  EXPECT_NE(refused.body["message"].get<std::string>().find("\"Billing API\""), std::string::npos);
  EXPECT_EQ(state_of(project, user) + a.get("/teams", owner.token).raw, before);
  // The person row is still present after the refusal.
  EXPECT_EQ(
      count_rows(relay_->database_url(), "SELECT count(*) FROM people WHERE id = ?1", owner.id), 1);
}

// A member of others' projects that hold values: the first request lists them, a stale or
// incomplete re-encryption changes nothing, a complete one removes the person everywhere at
// once. A second relay on the same database sees the outcome.
TEST_F(RelayAccount, DeletionWithReencryptionIsOneTransaction) {
  const Api a = api();
  const TestPerson owner = register_person(a, unique("owner"));
  const TestPerson leaver = register_person(a, unique("leaver"));
  const TestPerson stays = register_person(a, unique("stays"));
  // p1 is at version 5 (1 + 2 members + 2 values), p2 at 3 (1 + 1 + 1), and bare at 2 (1 + 1 + 0).
  const std::string p1 = shared_project(owner, {leaver, stays}, {"A", "B"}, "one");  // version 5
  const std::string p2 = shared_project(owner, {leaver}, {"C"}, "two");              // version 3
  const std::string bare = shared_project(owner, {leaver}, {}, "bare");
  const std::string own =
      a.send("POST", "/projects", {{"name", "own"}}, leaver.token).body["project"]["id"];

  // A bodiless delete is refused with the list of projects to re-encrypt. Only p1 and p2 appear,
  // because bare holds no values and own is the leaver's own.
  const Answer demand = a.send("DELETE", "/people/me", json::object(), leaver.token);
  ASSERT_EQ(demand.status, 409) << demand.raw;
  ASSERT_EQ(demand.code(), "reencryption_required");
  json versions = json::object();
  for (const auto& p : demand.body["projects"])
    versions[p["id"].get<std::string>()] = p["expected_version"];
  EXPECT_EQ(versions, json({{p1, 5}, {p2, 3}}));

  // Builds a deletion body. p2's single value C goes to the owner alone; p1's keys and versions
  // vary by case. good_keys encrypt A and B to two recipients, the owner and stays.
  const auto map = [&](std::int64_t v1, const json& keys1, std::int64_t v2) {
    return json{{"projects",
                 {{p1, {{"expected_version", v1}, {"keys", keys1}}},
                  {p2, {{"expected_version", v2}, {"keys", {{"C", ciphertext_for(1)}}}}}}}};
  };
  const json good_keys = {{"A", ciphertext_for(2)}, {"B", ciphertext_for(2)}};
  struct Case {
    const char* what;
    json body;
    const char* code;
  };
  // Each case differs from the accepted body in exactly one way: p2's version 2 instead of 3, B
  // left out, A encrypted to one recipient, A lacking an X25519 recipient, or p2 omitted. Each
  // must be refused with its code and leave all three projects unchanged.
  const Case cases[] = {
      {"stale version", map(5, good_keys, 2), "version_conflict"},
      {"missing value", map(5, {{"A", ciphertext_for(2)}}, 3), "incomplete_reencryption"},
      {"too few recipients", map(5, {{"A", ciphertext_for(1)}, {"B", ciphertext_for(2)}}, 3),
       "too_few_recipients"},
      {"no X25519 recipient",
       map(5, {{"A", ciphertext_without_x25519()}, {"B", ciphertext_for(2)}}, 3),
       "invalid_ciphertext"},
      {"project left out",
       json{{"projects", {{p1, {{"expected_version", 5}, {"keys", good_keys}}}}}},
       "reencryption_required"},
  };
  const std::string before = state_of(p1, owner) + state_of(p2, owner) + state_of(bare, owner);
  for (const auto& c : cases) {
    const Answer refused = a.send("DELETE", "/people/me", c.body, leaver.token);
    EXPECT_EQ(refused.code(), c.code) << c.what << ": " << refused.raw;
    EXPECT_EQ(state_of(p1, owner) + state_of(p2, owner) + state_of(bare, owner), before) << c.what;
  }
  // After all refusals the leaver still sees four projects: p1, p2, bare and own.
  EXPECT_EQ(a.get("/projects", leaver.token).body["projects"].size(), 4u);

  const json final_body = map(5, good_keys, 3);
  // The one deleted team is the leaver's own team, and own is the only deleted project.
  const Answer deleted = a.send("DELETE", "/people/me", final_body, leaver.token);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body["deleted_teams"].size(), 1u);
  EXPECT_EQ(deleted.body["deleted_projects"], json::array({{{"id", own}, {"name", "own"}}}));

  // A second relay process on the same database sees the same result.
  test::RelayProcess second({}, relay_->database_url());
  const Api b(second.base_url());
  EXPECT_EQ(b.get("/projects", leaver.token).code(), "unauthorized");
  const Answer one = b.get("/projects/" + p1, owner.token);
  // p1 moves from version 5 to 6, keeping the owner and stays. stays reads exactly the ciphertexts
  // sent in good_keys.
  EXPECT_EQ(one.body["project"]["encryption_version"], 6);
  EXPECT_EQ(one.body["members"].size(), 2u);
  const Answer keys = b.get("/projects/" + p1 + "/keys", stays.token);
  ASSERT_EQ(keys.body["keys"].size(), 2u);
  EXPECT_EQ(keys.body["keys"][0]["ciphertext"], good_keys["A"]);
  EXPECT_EQ(keys.body["keys"][1]["ciphertext"], good_keys["B"]);
  EXPECT_EQ(b.get("/projects/" + p2, owner.token).body["members"].size(), 1u);
  // p2 moves from 3 to 4.
  EXPECT_EQ(b.get("/projects/" + p2, owner.token).body["project"]["encryption_version"], 4);
  EXPECT_EQ(b.get("/projects/" + bare, owner.token).body["members"].size(), 1u);
  // Leaving a project without values is a change of its members as well.
  EXPECT_EQ(b.get("/projects/" + bare, owner.token).body["project"]["encryption_version"], 3);
  EXPECT_EQ(
      count_rows(second.database_url(), "SELECT count(*) FROM people WHERE id = ?1", leaver.id), 0);
}

TEST(RelayMail, InvitationsAreDeliveredOverSmtpAndLogsNameNoAddress) {
  SmtpSink sink;
  // The envelope sender must be the bare address, while the From header keeps the display name
  // given in --mail-from.
  test::RelayProcess relay({"--smtp-url", "smtp://127.0.0.1:" + std::to_string(sink.port()),
                            "--mail-from", "Lockwell relay <relay@example.test>"});
  const Api a(relay.base_url());
  const TestPerson admin = register_person(a, "admin@example.com");
  const std::string team = a.get("/teams", admin.token).body["teams"][0]["id"];
  const Answer invited =
      a.send("POST", "/teams/" + team + "/invites", {{"email", "dana@example.org"}}, admin.token);
  ASSERT_EQ(invited.status, 200) << invited.raw;
  const std::string link = invited.body["link"];

  const auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].mail_from, "relay@example.test");
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"dana@example.org"});
  EXPECT_NE(mails[0].data.find("From: Lockwell relay <relay@example.test>\r\n"), std::string::npos);
  EXPECT_NE(mails[0].data.find(link), std::string::npos) << mails[0].data;
  // With SMTP configured, no outbox folder is created.
  EXPECT_FALSE(std::filesystem::exists(relay.data_dir() / "outbox"));

  // The log is read only after the process has exited.
  relay.stop();
  const std::string log = read_file(relay.log_path());
  // The request is logged with its route pattern, not the team id. Neither the recipient's address
  // nor the invitation token may appear anywhere in the log.
  EXPECT_NE(log.find("POST /teams/{id}/invites 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("dana@"), std::string::npos) << log;
  EXPECT_EQ(log.find(link.substr(link.rfind('/') + 1)), std::string::npos) << log;
}

TEST(RelayMail, AFailingMailServerNeverFailsTheRequest) {
  int closed_port = 0;
  {
    // The sink is created and destroyed within this block, so its port is taken while nothing
    // listens there.
    SmtpSink gone;  // a port that was free a moment ago and has nobody listening now
    closed_port = gone.port();
  }
  test::RelayProcess relay({"--smtp-url", "smtp://127.0.0.1:" + std::to_string(closed_port),
                            "--mail-from", "relay@example.test"});
  const Api a(relay.base_url());
  const TestPerson admin = register_person(a, "admin@example.com");
  const std::string team = a.get("/teams", admin.token).body["teams"][0]["id"];
  const Answer invited =
      a.send("POST", "/teams/" + team + "/invites", {{"email", "erin@example.org"}}, admin.token);
  // The invite still succeeds even though delivery cannot reach any server.
  EXPECT_EQ(invited.status, 200) << invited.raw;
  EXPECT_EQ(invited.body["added"], false);
  relay.stop();  // delivers (and fails) what is queued before it exits
  const std::string log = read_file(relay.log_path());
  // The delivery failure is logged without naming the recipient.
  EXPECT_NE(log.find("mail: a message could not be delivered"), std::string::npos) << log;
  EXPECT_EQ(log.find("erin@"), std::string::npos) << log;
}

}  // namespace
}  // namespace lockwell::relay_server::testing
