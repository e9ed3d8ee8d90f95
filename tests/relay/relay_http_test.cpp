// The relay over real HTTP: a lockwell-relay process on a free loopback port with a temporary
// database, driven the way clients drive it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/age.h"
#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"

namespace lockwell::relay_server::testing {
namespace {

using nlohmann::json;

// The suite shares one relay process and database across every test, so no test can expect an
// empty database. Each test registers its own people under fresh addresses from unique() and
// builds its own project through scenario().
class RelayHttp : public ::testing::Test {
 protected:
  // Started once before the first test of the suite. Every api() call depends on this pointer, so
  // the fixture's helpers cannot be used before it runs.
  static void SetUpTestSuite() { relay_ = new test::RelayProcess(); }
  // Stops the shared relay after the last test. The pointer is reset so nothing later reaches a
  // deleted process.
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  // Builds a new client on each call. Threads that call it each get their own client aimed at the
  // same relay.
  Api api() const { return Api(relay_->base_url()); }
  static std::string unique(const std::string& who) {
    static std::atomic<int> counter{0};
    return who + std::to_string(++counter) + "@example.com";
  }

  // A project owned by `owner`, shared with `member` (both in the owner's team), one stored
  // value, and two outsiders: a teammate who is not on the project and a stranger.
  struct Scenario {
    // Owner and member are on the project. Teammate is in the owner's team but not on the project.
    // Stranger is in neither.
    TestPerson owner, member, teammate, stranger;
    std::string project_id, team_id;
    // The project's encryption version once scenario() has finished; always 3 when it succeeds.
    std::int64_t version = 0;
  };
  // Builds the project through the API and moves its version from 1 to 3. The member is added at
  // expected version 1, which gives 2. One value encrypted to two recipients is then written at
  // version 2, which gives 3.
  Scenario scenario() const {
    Scenario s;
    const Api a = api();
    s.owner = register_person(a, unique("owner"));
    s.member = register_person(a, unique("member"));
    s.teammate = register_person(a, unique("teammate"));
    s.stranger = register_person(a, unique("stranger"));
    const Answer created = a.send("POST", "/projects", {{"name", "web"}}, s.owner.token);
    EXPECT_EQ(created.status, 201) << created.raw;
    s.project_id = created.body["project"]["id"];
    s.team_id = created.body["project"]["team_id"];
    // Team membership is written straight into the relay's database through join_team, not through
    // a request. Only the member is put on the project below.
    join_team(relay_->database_url(), s.team_id, s.member.id);
    join_team(relay_->database_url(), s.team_id, s.teammate.id);
    // Empty keys because the new project holds no values yet, so there is nothing to re-encrypt
    // for the added member.
    const Answer added =
        a.send("POST", project(s) + "/members",
               {{"person_id", s.member.id}, {"expected_version", 1}, {"keys", json::object()}},
               s.owner.token);
    EXPECT_EQ(added.status, 200) << added.raw;
    // Two recipients, one for each of the two members. The expected version is 2 because adding
    // the member moved the project from 1.
    const Answer put =
        a.send("PUT", project(s) + "/keys/API_KEY",
               {{"ciphertext", ciphertext_for(2)}, {"expected_version", 2}}, s.owner.token);
    EXPECT_EQ(put.status, 200) << put.raw;
    // The write moved the version once more. The stored version follows this checked value, so
    // later tests can rely on 3.
    EXPECT_EQ(put.body["encryption_version"], 3);
    s.version = 3;
    return s;
  }
  static std::string project(const Scenario& s) { return "/projects/" + s.project_id; }
  // Everything a member can read about the project, for before/after comparisons.
  std::string snapshot(const Scenario& s) const {
    return api().get(project(s), s.owner.token).raw +
           api().get(project(s) + "/keys", s.owner.token).raw;
  }

  static test::RelayProcess* relay_;
};
// Out-of-class definition of the static pointer that SetUpTestSuite fills.
test::RelayProcess* RelayHttp::relay_ = nullptr;

TEST_F(RelayHttp, RegistrationAnswersThePersonAndATokenOnce) {
  const Api a = api();
  const auto key = core::Identity::generate().recipient().as_str();
  // The address is sent with blanks around it. The answer must give it trimmed but with its mixed
  // case kept.
  const std::string email = unique("Mixed.Case");
  const Answer answer =
      a.send("POST", "/people", {{"email", "  " + email + " "}, {"public_key", key}});
  ASSERT_EQ(answer.status, 201) << answer.raw;
  EXPECT_EQ(answer.body["person"]["email"], email);
  EXPECT_EQ(answer.body["person"]["public_key"], key);
  EXPECT_EQ(answer.body["person"]["name"], "");
  // Only the lengths of the token and the id are checked, not their contents.
  EXPECT_EQ(answer.body["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(answer.body["person"]["id"].get<std::string>().size(), 32u);

  // The new person has an empty project list and their own team.
  const std::string token = answer.body["token"];
  // A new person's project list is exactly an empty array and nothing else.
  EXPECT_EQ(a.get("/projects", token).body, json({{"projects", json::array()}}));

  struct Case {
    json body;
    int status;
    const char* code;
  };
  const auto other_key = core::Identity::generate().recipient().as_str();
  const Case cases[] = {
      {{{"email", email}, {"public_key", other_key}}, 409, "email_taken"},
      {{{"email", "MIXED" + email.substr(5)}, {"public_key", other_key}}, 409, "email_taken"},
      {{{"email", unique("x")}, {"public_key", key}}, 409, "public_key_taken"},
      {{{"email", unique("x")}, {"public_key", "age1nope"}}, 422, "invalid_public_key"},
      {{{"email", "no-at-sign"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "victim@x.com, second@evil.test"}, {"public_key", other_key}},
       422,
       "invalid_email"},
      {{{"email", "\"Boss\" <boss@x.com>"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "<boss@x.com>"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "a b@x.com"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "a@b@x.com"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "@x.com"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "a@"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "a@x.com\r\nBcc: z@y.com"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "a@x.com (Boss)"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "list: a@x.com;"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "a\u00a0b@x.com"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", "a\u202eb@x.com"}, {"public_key", other_key}}, 422, "invalid_email"},
      {{{"email", std::string(250, 'a') + "@example.com"}, {"public_key", other_key}},
       422,
       "invalid_email"},
      {{{"public_key", other_key}}, 400, "bad_request"},
      {{{"email", 5}, {"public_key", other_key}}, 400, "bad_request"},
      {json::array(), 400, "bad_request"},
  };
  // Besides the status and the code, every refusal must carry a human-readable message string.
  for (const auto& c : cases) {
    const Answer refused = a.send("POST", "/people", c.body);
    EXPECT_EQ(refused.status, c.status) << c.body.dump() << " " << refused.raw;
    EXPECT_EQ(refused.code(), c.code) << c.body.dump();
    EXPECT_TRUE(refused.body["message"].is_string());
  }
  // The message for a missing field names that field exactly.
  const Answer missing = a.send("POST", "/people", {{"public_key", other_key}});
  EXPECT_EQ(missing.body["message"], "The field \"email\" is missing.");
  // A body cut off in the middle of a JSON object must be refused as bad_request, not as a server
  // error.
  const Answer not_json = a.send_raw("POST", "/people", "{\"email\": ");
  EXPECT_EQ(not_json.code(), "bad_request");
}

// Names go into mail and onto pages as one line of text: line breaks, other control
// characters and direction overrides are refused wherever a name is set.
TEST_F(RelayHttp, NamesAreOneLineOfText) {
  // A full scenario supplies a team and a project, so renaming and value writes have targets.
  const Scenario s = scenario();
  const Api a = api();
  const std::string bad[] = {"a\nb",     "a\rb",     "tab\there", "bell\x07", "c1\u0085x",
                             "x\u202ey", "x\u202ay", "x\u2066y",  "x\u2069y", "x\u200ey",
                             "x\u200fy", "x\u061cy", "x\u2028y"};
  // Taken once before the loop and compared at the end, so none of the refused names may have
  // changed a team or a project.
  const std::string before =
      a.get("/teams", s.owner.token).raw + a.get("/projects", s.owner.token).raw;
  // Each bad name is tried in four places: a new project, the team's name, the person's own name,
  // and a value name.
  for (const std::string& name : bad) {
    EXPECT_EQ(a.send("POST", "/projects", {{"name", name}}, s.owner.token).code(), "invalid_name")
        << name;
    EXPECT_EQ(a.send("PATCH", "/teams/" + s.team_id, {{"name", name}}, s.owner.token).code(),
              "invalid_name")
        << name;
    EXPECT_EQ(a.send("PATCH", "/people/me", {{"name", name}}, s.owner.token).code(), "invalid_name")
        << name;
    // A value's name is shown to every member too.
    EXPECT_EQ(put_value(a, s.project_id, name, ciphertext_for(2), s.owner.token).code(),
              "invalid_name")
        << name;
  }
  // Proves every refusal above left the team and project listings untouched.
  EXPECT_EQ(a.get("/teams", s.owner.token).raw + a.get("/projects", s.owner.token).raw, before);
  // Right-to-left text itself is fine.
  EXPECT_EQ(
      a.send("POST", "/projects", {{"name", "\u05e9\u05dc\u05d5\u05dd"}}, s.owner.token).status,
      201);
  // Quotes and an apostrophe are accepted, so only line-breaking and control-like characters are
  // refused, not punctuation.
  EXPECT_EQ(a.send("PATCH", "/people/me", {{"name", "Ann \"Ops\" O'Neil"}}, s.owner.token).status,
            200);
}

TEST_F(RelayHttp, ProjectLifecycleAndAnswerShapes) {
  const Scenario s = scenario();
  const Api a = api();
  // Read as the member, not the owner, to show that members see the full detail.
  const Answer detail = a.get(project(s), s.member.token);
  ASSERT_EQ(detail.status, 200) << detail.raw;
  EXPECT_EQ(detail.body["project"]["owner_person_id"], s.owner.id);
  EXPECT_EQ(detail.body["project"]["team_id"], s.team_id);
  // The member list puts the owner first and then the added member, with their key and email.
  ASSERT_EQ(detail.body["members"].size(), 2u);
  EXPECT_EQ(detail.body["members"][0]["person_id"], s.owner.id);
  EXPECT_EQ(detail.body["members"][1]["public_key"], s.member.public_key);
  EXPECT_EQ(detail.body["members"][1]["email"], s.member.email);

  // The scenario left one value at version 3, with an update time written in UTC ("Z").
  const Answer keys = a.get(project(s) + "/keys", s.member.token);
  ASSERT_EQ(keys.status, 200);
  EXPECT_EQ(keys.body["encryption_version"], 3);
  ASSERT_EQ(keys.body["keys"].size(), 1u);
  EXPECT_EQ(keys.body["keys"][0]["name"], "API_KEY");
  EXPECT_TRUE(keys.body["keys"][0]["updated_at"].get<std::string>().ends_with("Z"));

  // Names with a blank and a slash travel encoded and are stored decoded.
  for (const std::string name : {"A B", "a/b", "ünïcode"}) {
    // Each name is sent through put_value and must land. The listing below shows the names as
    // stored.
    EXPECT_EQ(put_value(a, s.project_id, name, ciphertext_for(2), s.member.token).status, 200)
        << name;
  }
  const Answer names = a.get(project(s) + "/keys", s.owner.token);
  std::vector<std::string> stored;
  for (const auto& k : names.body["keys"]) stored.push_back(k["name"]);
  // The list is in byte order: "A B" sorts before "API_KEY" because a space sorts below letters,
  // capital letters sort before lowercase, and the non-ASCII name comes last.
  EXPECT_EQ(stored, (std::vector<std::string>{"A B", "API_KEY", "a/b", "ünïcode"}));

  // Version 3, plus the three writes above, plus this deletion, gives 7.
  const Answer gone = delete_value(a, s.project_id, "a/b", s.member.token);
  EXPECT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.body["encryption_version"], 7);  // three writes and a deletion after version 3
  // Deleting a value that is already gone is not_found.
  EXPECT_EQ(delete_value(a, s.project_id, "a/b", s.member.token).code(), "not_found");

  // The listing counts both members and the three values left after the deletion.
  const Answer listed = a.get("/projects", s.member.token);
  ASSERT_EQ(listed.body["projects"].size(), 1u);
  EXPECT_EQ(listed.body["projects"][0]["id"], s.project_id);
  EXPECT_EQ(listed.body["projects"][0]["member_count"], 2);
  EXPECT_EQ(listed.body["projects"][0]["value_count"], 3);

  // Only the owner may delete. The answer names the deleted project, after which its values are
  // not_found and the member's list is empty.
  const Answer deleted = a.send("DELETE", project(s), json::object(), s.owner.token);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  EXPECT_EQ(deleted.body["deleted"]["name"], "web");
  EXPECT_EQ(a.get(project(s) + "/keys", s.owner.token).code(), "not_found");
  EXPECT_EQ(a.get("/projects", s.member.token).body["projects"].size(), 0u);

  // A name of blanks alone is refused. The next request shows that blanks around a name are
  // trimmed.
  EXPECT_EQ(a.send("POST", "/projects", {{"name", "   "}}, s.owner.token).code(), "invalid_name");
  const Answer trimmed = a.send("POST", "/projects", {{"name", " api "}}, s.owner.token);
  EXPECT_EQ(trimmed.body["project"]["name"], "api");
}

TEST_F(RelayHttp, ValuesAreCheckedAgainstLimitsAndMembers) {
  const Scenario s = scenario();
  const Api a = api();
  // Value names are appended to this path encoded, through encode().
  const std::string path = project(s) + "/keys/";
  struct Case {
    std::string name;
    json body;
    int status;
    const char* code;
  };
  // Each case is refused for one reason. One recipient is too few for two members, while the
  // checks after the loop show that more recipients than members pass. A ciphertext of 256 KiB
  // plus 4 characters is too large, with status 413. A 257-character name is invalid, while 256
  // passes further down. A missing expected_version, or one given as text, is bad_request.
  const Case cases[] = {
      {"ONE_SHORT",
       {{"ciphertext", ciphertext_for(1)}, {"expected_version", s.version}},
       422,
       "too_few_recipients"},
      {"NO_X25519",
       {{"ciphertext", ciphertext_without_x25519()}, {"expected_version", s.version}},
       422,
       "invalid_ciphertext"},
      {"NOT_BASE64",
       {{"ciphertext", "not base64!"}, {"expected_version", s.version}},
       422,
       "invalid_ciphertext"},
      {"WRAPPED",
       {{"ciphertext", ciphertext_for(2) + "\n"}, {"expected_version", s.version}},
       422,
       "invalid_ciphertext"},
      {"NOT_AGE",
       {{"ciphertext", "aGVsbG8gd29ybGQ="}, {"expected_version", s.version}},
       422,
       "invalid_ciphertext"},
      {"HUGE",
       {{"ciphertext", std::string(256 * 1024 + 4, 'A')}, {"expected_version", s.version}},
       413,
       "value_too_large"},
      {std::string(257, 'n'),
       {{"ciphertext", ciphertext_for(2)}, {"expected_version", s.version}},
       422,
       "invalid_name"},
      {"NO_VERSION", {{"ciphertext", ciphertext_for(2)}}, 400, "bad_request"},
      {"TEXT_VERSION",
       {{"ciphertext", ciphertext_for(2)}, {"expected_version", "3"}},
       400,
       "bad_request"},
  };
  // Every refusal below must leave the project exactly as it was.
  const std::string before = snapshot(s);
  for (const auto& c : cases) {
    const Answer answer = a.send("PUT", path + encode(c.name), c.body, s.member.token);
    // The name is cut to 20 characters so the 257-character case keeps failure output readable.
    EXPECT_EQ(answer.status, c.status) << c.name.substr(0, 20) << " " << answer.raw;
    EXPECT_EQ(answer.code(), c.code) << c.name.substr(0, 20);
  }
  // A value deletion also needs expected_version, so an empty body is bad_request.
  EXPECT_EQ(a.send("DELETE", path + "API_KEY", json::object(), s.member.token).code(),
            "bad_request");
  EXPECT_EQ(snapshot(s), before);
  // Exactly 256 characters is the longest accepted name, and three recipients for two members is
  // accepted.
  EXPECT_EQ(
      put_value(a, s.project_id, std::string(256, 'n'), ciphertext_for(3), s.owner.token).status,
      200);

  // A raw body of 10 MiB plus 1 byte is refused as body_too_large, a different code from the
  // per-value limit.
  const Answer too_big =
      a.send_raw("PUT", path + "BIG", std::string(10 * 1024 * 1024 + 1, ' '), s.owner.token);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.code(), "body_too_large");
}

// A value write carries the version it was prepared against. One prepared before the last
// change of who can open the values is refused; one prepared after it lands even when other
// values were written meanwhile; and every write moves the version, so a membership change
// prepared before it is refused instead of overwriting it.
TEST_F(RelayHttp, ValueWritesFollowTheMembership) {
  // Versions so far: 1 at creation, 2 after adding the member, 3 after the value write.
  const Scenario s = scenario();  // members changed at version 2; one value written since: 3
  const Api a = api();
  const std::string key = project(s) + "/keys/API_KEY";
  // Always writes the same value as the member. Only the expected version and the number of
  // recipients vary.
  auto put = [&](std::int64_t version, std::size_t recipients) {
    return a.send("PUT", key,
                  {{"ciphertext", ciphertext_for(recipients)}, {"expected_version", version}},
                  s.member.token);
  };
  // Version 2 is older than the current 3 but not older than the last membership change, so the
  // write lands and moves the project to 4.
  const Answer earlier = put(2, 2);  // prepared before the other write, after the last change
  ASSERT_EQ(earlier.status, 200) << earlier.raw;
  EXPECT_EQ(earlier.body["encryption_version"], 4);

  // The owner prepared adding the teammate at version 3; the write above moved the project on.
  const Answer late_add = a.send("POST", project(s) + "/members",
                                 {{"person_id", s.teammate.id},
                                  {"expected_version", 3},
                                  {"keys", {{"API_KEY", ciphertext_for(3)}}}},
                                 s.owner.token);
  EXPECT_EQ(late_add.code(), "version_conflict");
  // At the current version 4 the add succeeds and moves the project to 5, the new last membership
  // change.
  const Answer added = a.send("POST", project(s) + "/members",
                              {{"person_id", s.teammate.id},
                               {"expected_version", 4},
                               {"keys", {{"API_KEY", ciphertext_for(3)}}}},
                              s.owner.token);
  ASSERT_EQ(added.status, 200) << added.raw;  // members changed at version 5

  const std::string before = snapshot(s);
  struct Case {
    const char* what;
    Answer answer;
  };
  // Version 4 was prepared before the change at 5. Version 6 has not been reached yet, so it is
  // refused in the same way. The deletion at 4 is also before the change.
  const Case refused[] = {
      {"put prepared before the change", put(4, 3)},
      {"put from a version never reached", put(6, 3)},
      {"delete prepared before the change",
       a.send("DELETE", key, {{"expected_version", 4}}, s.member.token)},
  };
  // Every case must be refused with status 409 as members_changed, not as a version conflict.
  for (const auto& c : refused) {
    EXPECT_EQ(c.answer.status, 409) << c.what << ": " << c.answer.raw;
    EXPECT_EQ(c.answer.code(), "members_changed") << c.what;
  }
  EXPECT_EQ(snapshot(s), before);
  // Version 5 is the membership change itself, so a write prepared there lands and gives 6.
  EXPECT_EQ(put(5, 3).body["encryption_version"], 6);

  // A member's new key is a change of who can open the values too.
  const Answer rotated =
      a.send("POST", "/people/me/rotate-key",
             {{"public_key", core::Identity::generate().recipient().as_str()}}, s.teammate.token);
  // The rotation moves the version to 7 and counts as a membership change. A write prepared at 6
  // is then refused, and one at 7 lands, giving 8.
  ASSERT_EQ(rotated.status, 200) << rotated.raw;
  EXPECT_EQ(put(6, 3).code(), "members_changed");
  EXPECT_EQ(put(7, 3).status, 200);
  const Answer deleted = a.send("DELETE", key, {{"expected_version", 8}}, s.member.token);
  // The deletion at 8 answers exactly the deleted name and the new version 9.
  EXPECT_EQ(deleted.body, json({{"deleted", {{"name", "API_KEY"}}}, {"encryption_version", 9}}));
}

// A project's values stay within what a client reads in one reply: the write that would take
// them past the limit is refused, whether a new value or a re-encryption for a new member;
// writes that do not grow the project still land.
TEST_F(RelayHttp, ProjectsStayReadableInOneReply) {
  const Scenario s = scenario();
  const Api a = api();
  // Encrypts plaintext of the given size to freshly generated recipients whose private keys are
  // thrown away. Only the ciphertext's size and its number of recipients matter here.
  auto sealed = [](std::size_t plaintext_bytes, std::size_t recipients) {
    std::vector<core::Recipient> keys;
    for (std::size_t i = 0; i < recipients; ++i)
      keys.push_back(core::Identity::generate().recipient());
    const std::vector<std::uint8_t> plaintext(plaintext_bytes, 7);
    return core::encrypt_to_b64(plaintext, keys).value();
  };
  // Fill the project greedily, large values first, until not even a small one fits.
  std::vector<std::string> names{"API_KEY"};
  std::vector<std::size_t> sizes{6};
  // Greedy filling: copies of one ciphertext are written under new names V1, V2 and so on until
  // the project refuses, then the next smaller size is tried. The last round stops when even a
  // 100-byte value does not fit.
  for (const std::size_t plaintext : {190000u, 40000u, 8000u, 1500u, 100u}) {
    const std::string ciphertext = sealed(plaintext, 2);
    for (;;) {
      const std::string name = "V" + std::to_string(names.size());
      const Answer answer = put_value(a, s.project_id, name, ciphertext, s.owner.token);
      // The only refusal allowed while filling is project_too_large with status 413. Anything else
      // stops the test.
      if (answer.status != 200) {
        ASSERT_EQ(answer.code(), "project_too_large") << answer.raw.substr(0, 200);
        EXPECT_EQ(answer.status, 413);
        break;
      }
      names.push_back(name);
      sizes.push_back(plaintext);
    }
  }
  const Answer full = a.get(project(s) + "/keys", s.member.token);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body["keys"].size(), names.size());
  // Full to within one small value, and the reply no larger than the limit plus its frame.
  EXPECT_GT(full.raw.size(), 8u * 1024 * 1024 - 1024);
  EXPECT_LE(full.raw.size(), 8u * 1024 * 1024 + 64);

  // Replacing a value by one of the same size and deleting one still work.
  EXPECT_EQ(put_value(a, s.project_id, "V1", sealed(sizes[1], 2), s.member.token).status, 200);
  // Adding a member re-encrypts every value for one more key: that would grow it past the limit.
  json keys = json::object();
  // Every value is sealed again for three recipients. One more recipient per value pushes the full
  // project past the limit.
  for (std::size_t i = 0; i < names.size(); ++i) keys[names[i]] = sealed(sizes[i], 3);
  const std::string before = snapshot(s);
  // The expected version is read fresh, so the only possible reason to refuse is the size.
  const Answer add = a.send("POST", project(s) + "/members",
                            {{"person_id", s.teammate.id},
                             {"expected_version", project_version(a, s.project_id, s.owner.token)},
                             {"keys", keys}},
                            s.owner.token);
  EXPECT_EQ(add.code(), "project_too_large") << add.raw.substr(0, 200);
  EXPECT_EQ(snapshot(s), before);
  // Deleting V1 frees enough room that a small two-recipient value fits again.
  EXPECT_EQ(delete_value(a, s.project_id, "V1", s.member.token).status, 200);
  EXPECT_EQ(put_value(a, s.project_id, "SMALL", ciphertext_for(2), s.member.token).status, 200);
}

// Who may do what. A stranger and a teammate outside the project get exactly the answer a
// missing project gets, so they cannot tell that it exists.
TEST_F(RelayHttp, AccessMatrix) {
  // kRoles is the number of roles, 6. It sizes each row's array and bounds the loop, so the enum
  // order must match role_names and every row.
  enum Role { kNoToken, kUnknownToken, kStranger, kTeammate, kMember, kOwner, kRoles };
  const char* role_names[] = {"no token", "unknown token", "stranger",
                              "teammate", "member",        "owner"};
  struct Row {
    const char* what;
    // Expected status for each role, in enum order from no token to owner.
    int expected[kRoles];  // status per role
    // Checked only when the answer is 403. Rows without a 403 leave it empty.
    const char* refusal_code_for_member_or_owner = "";
  };
  const Row rows[] = {
      {"GET project", {401, 401, 404, 404, 200, 200}},
      {"GET keys", {401, 401, 404, 404, 200, 200}},
      {"PUT key", {401, 401, 404, 404, 200, 200}},
      {"DELETE key", {401, 401, 404, 404, 200, 200}},
      {"DELETE project", {401, 401, 404, 404, 403, 200}, "forbidden"},
      {"POST member", {401, 401, 404, 404, 403, 200}, "owner_only"},
      // Re-encrypting for an existing member (after a key rotation) is open to every member.
      {"POST existing member", {401, 401, 404, 404, 200, 200}},
      // The member removing themselves is leaving; the owner cannot leave.
      {"DELETE member", {401, 401, 404, 404, 200, 200}},
      {"DELETE owner", {401, 401, 404, 404, 403, 422}, "owner_only"},
      {"lookup teammate", {401, 401, 404, 200, 200, 200}},
      {"GET projects", {401, 401, 200, 200, 200, 200}},
  };
  const Api a = api();
  // A fresh scenario for every row and role, 66 in all. A project deletion or a member removal in
  // one case then cannot change the next.
  for (const Row& row : rows) {
    for (int role = 0; role < kRoles; ++role) {
      const Scenario s = scenario();
      // The unknown token is 43 characters like a real one, so it is refused as unknown rather
      // than for its shape.
      const std::string token = role == kNoToken        ? ""
                                : role == kUnknownToken ? std::string(43, 'A')
                                : role == kStranger     ? s.stranger.token
                                : role == kTeammate     ? s.teammate.token
                                : role == kMember       ? s.member.token
                                                        : s.owner.token;
      const std::string what = row.what;
      // Takes the project path as an argument, so the same request can be replayed against a
      // project id that does not exist.
      auto request = [&](const std::string& project_path) {
        if (what == "GET project") return a.get(project_path, token);
        if (what == "GET keys") return a.get(project_path + "/keys", token);
        if (what == "PUT key") {
          return a.send("PUT", project_path + "/keys/NEW",
                        {{"ciphertext", ciphertext_for(2)}, {"expected_version", s.version}},
                        token);
        }
        if (what == "DELETE key") {
          return a.send("DELETE", project_path + "/keys/API_KEY", {{"expected_version", s.version}},
                        token);
        }
        if (what == "DELETE project") return a.send("DELETE", project_path, json::object(), token);
        if (what == "POST member") {
          return a.send("POST", project_path + "/members",
                        {{"person_id", s.teammate.id},
                         {"expected_version", s.version},
                         {"keys", {{"API_KEY", ciphertext_for(3)}}}},
                        token);
        }
        if (what == "POST existing member") {
          return a.send("POST", project_path + "/members",
                        {{"person_id", s.member.id},
                         {"expected_version", s.version},
                         {"keys", {{"API_KEY", ciphertext_for(2)}}}},
                        token);
        }
        // The keys hold one recipient. As the member this is leaving the project; as the owner,
        // removing the owner is refused.
        if (what == "DELETE member" || what == "DELETE owner") {
          const std::string& who = what == "DELETE member" ? s.member.id : s.owner.id;
          return a.send(
              "DELETE", project_path + "/members/" + who,
              {{"expected_version", s.version}, {"keys", {{"API_KEY", ciphertext_for(1)}}}}, token);
        }
        // The lookup ignores the project path and asks for the teammate's address.
        if (what == "lookup teammate")
          return a.get("/people/lookup?email=" + encode(s.teammate.email), token);
        return a.get("/projects", token);
      };
      const std::string context = what + " as " + role_names[role];
      const std::string before = snapshot(s);
      const Answer answer = request(project(s));
      EXPECT_EQ(answer.status, row.expected[role]) << context << ": " << answer.raw;
      // Every 401, from a missing or an unknown token, carries the code unauthorized.
      if (answer.status == 401) {
        EXPECT_EQ(answer.code(), "unauthorized") << context;
      }
      if (answer.status == 403) {
        EXPECT_EQ(answer.code(), row.refusal_code_for_member_or_owner) << context;
      }
      // Any refusal leaves the owner's view of the project unchanged, whatever role asked.
      if (answer.status >= 400) {
        EXPECT_EQ(snapshot(s), before) << context;
      }
      // A refused lookup must match, byte for byte, a lookup of an unregistered address. A refused
      // project request must match one for a nonexistent project, so neither reveals whether
      // anything exists.
      if (answer.status == 404 && what.starts_with("lookup")) {
        const Answer nobody = a.get("/people/lookup?email=nobody%40example.com", token);
        EXPECT_EQ(answer.raw, nobody.raw) << context;
      } else if (answer.status == 404) {
        // Same bytes as for a project that does not exist at all.
        EXPECT_EQ(answer.raw, request("/projects/0123456789abcdef0123456789abcdef").raw) << context;
      }
      // The project listing answers 200 for any valid token, but shows the project only to its
      // member and its owner.
      if (what == "GET projects" && answer.status == 200) {
        const bool listed = answer.body["projects"].dump().find(s.project_id) != std::string::npos;
        EXPECT_EQ(listed, role == kMember || role == kOwner) << context;
      }
    }
  }
}

TEST_F(RelayHttp, MembershipChangesReencryptEverythingAtOnce) {
  // Versions: 3 after the scenario, 4 after adding the teammate, 5 after re-adding the member, 6
  // after the removal.
  const Scenario s = scenario();
  const Api a = api();
  // Adding the teammate: three recipients for every value, version moves on.
  const Answer added = a.send("POST", project(s) + "/members",
                              {{"person_id", s.teammate.id},
                               {"expected_version", 3},
                               {"keys", {{"API_KEY", ciphertext_for(3)}}}},
                              s.owner.token);
  ASSERT_EQ(added.status, 200) << added.raw;
  EXPECT_EQ(added.body["encryption_version"], 4);
  EXPECT_EQ(added.body["members"].size(), 3u);
  EXPECT_EQ(a.get(project(s) + "/keys", s.teammate.token).body["encryption_version"], 4);

  // Re-adding an existing member re-encrypts but keeps the member list.
  const std::string fresh = ciphertext_for(3);
  // Re-adding the member while expecting version 4 replaces the ciphertext but keeps three
  // members. The only value then reads back as exactly the new ciphertext.
  const Answer readded =
      a.send("POST", project(s) + "/members",
             {{"person_id", s.member.id}, {"expected_version", 4}, {"keys", {{"API_KEY", fresh}}}},
             s.owner.token);
  ASSERT_EQ(readded.status, 200) << readded.raw;
  EXPECT_EQ(readded.body["members"].size(), 3u);
  EXPECT_EQ(a.get(project(s) + "/keys", s.owner.token).body["keys"][0]["ciphertext"], fresh);

  // Removing the member: they lose the project at once.
  const Answer removed =
      a.send("DELETE", project(s) + "/members/" + s.member.id,
             {{"expected_version", 5}, {"keys", {{"API_KEY", ciphertext_for(2)}}}}, s.owner.token);
  // Keys for two recipients cover the owner and the teammate who remain.
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body["members"].size(), 2u);
  // The removed member gets not_found at once, the same answer as for a missing project.
  EXPECT_EQ(a.get(project(s), s.member.token).code(), "not_found");
}

// Every refused membership change leaves the project byte for byte as it was.
TEST_F(RelayHttp, RefusedMembershipChangesChangeNothing) {
  const Scenario s = scenario();
  const Api a = api();
  const std::string add = project(s) + "/members";
  const std::string remove = project(s) + "/members/" + s.member.id;
  struct Case {
    const char* what;
    std::string method, path;
    json body;
    int status;
    const char* code;
  };
  // Each case is refused before anything is written. The keys must name exactly the project's
  // values, so a missing name or an extra one is incomplete_reencryption. A version ahead of the
  // current one, such as 8 against 3, is a conflict too. Removing someone not on the project is
  // not_found.
  const Case cases[] = {
      {"stale version",
       "POST",
       add,
       {{"person_id", s.teammate.id},
        {"expected_version", 1},
        {"keys", {{"API_KEY", ciphertext_for(3)}}}},
       409,
       "version_conflict"},
      {"missing value",
       "POST",
       add,
       {{"person_id", s.teammate.id}, {"expected_version", 3}, {"keys", json::object()}},
       409,
       "incomplete_reencryption"},
      {"extra name",
       "POST",
       add,
       {{"person_id", s.teammate.id},
        {"expected_version", 3},
        {"keys", {{"API_KEY", ciphertext_for(3)}, {"OTHER", ciphertext_for(3)}}}},
       409,
       "incomplete_reencryption"},
      {"bad ciphertext",
       "POST",
       add,
       {{"person_id", s.teammate.id}, {"expected_version", 3}, {"keys", {{"API_KEY", "!!"}}}},
       422,
       "invalid_ciphertext"},
      {"too few recipients",
       "POST",
       add,
       {{"person_id", s.teammate.id},
        {"expected_version", 3},
        {"keys", {{"API_KEY", ciphertext_for(2)}}}},
       422,
       "too_few_recipients"},
      {"stranger",
       "POST",
       add,
       {{"person_id", s.stranger.id},
        {"expected_version", 3},
        {"keys", {{"API_KEY", ciphertext_for(3)}}}},
       422,
       "not_in_team"},
      {"version as text",
       "POST",
       add,
       {{"person_id", s.teammate.id},
        {"expected_version", "2"},
        {"keys", {{"API_KEY", ciphertext_for(3)}}}},
       400,
       "bad_request"},
      {"stale removal",
       "DELETE",
       remove,
       {{"expected_version", 8}, {"keys", {{"API_KEY", ciphertext_for(1)}}}},
       409,
       "version_conflict"},
      {"removal missing value",
       "DELETE",
       remove,
       {{"expected_version", 3}, {"keys", json::object()}},
       409,
       "incomplete_reencryption"},
      {"owner removal",
       "DELETE",
       project(s) + "/members/" + s.owner.id,
       {{"expected_version", 3}, {"keys", {{"API_KEY", ciphertext_for(1)}}}},
       422,
       "owner_cannot_be_removed"},
      {"non-member removal",
       "DELETE",
       project(s) + "/members/" + s.teammate.id,
       {{"expected_version", 3}, {"keys", {{"API_KEY", ciphertext_for(2)}}}},
       404,
       "not_found"},
  };
  // Every case is refused, so the project never moves and every case is checked against the same
  // starting snapshot.
  const std::string before = snapshot(s);
  for (const auto& c : cases) {
    const Answer answer = a.send(c.method, c.path, c.body, s.owner.token);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.raw;
    EXPECT_EQ(answer.code(), c.code) << c.what;
    EXPECT_EQ(snapshot(s), before) << c.what;
  }
}

// Five rounds, each on a fresh project, so each race starts from version 3.
TEST_F(RelayHttp, RacingMembershipChangesExactlyOneWins) {
  for (int round = 0; round < 5; ++round) {
    const Scenario s = scenario();
    // All four clients send the same body at the same version. Only the first to commit can match
    // it.
    const json body = {{"person_id", s.teammate.id},
                       {"expected_version", s.version},
                       {"keys", {{"API_KEY", ciphertext_for(3)}}}};
    // Atomic because the client threads increment the counters at the same time. The threads
    // capture s and body by reference, which stays valid because all are joined before the round
    // ends.
    std::atomic<int> wins{0}, conflicts{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        const Answer answer = api().send("POST", project(s) + "/members", body, s.owner.token);
        if (answer.status == 200) ++wins;
        if (answer.code() == "version_conflict") ++conflicts;
      });
    }
    for (auto& t : clients) t.join();
    // Exactly one add lands, the other three are version conflicts, and the project moved only
    // once, to 4.
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(conflicts.load(), 3);
    EXPECT_EQ(api().get(project(s) + "/keys", s.owner.token).body["encryption_version"], 4);
  }
}

TEST_F(RelayHttp, UnknownRoutesAndMethodsAnswerJson) {
  const Api a = api();
  // Health is checked without a token and reports the database as ok.
  EXPECT_EQ(a.get("/healthz").body, json({{"status", "ok"}, {"database", "ok"}}));
  const Answer nowhere = a.get("/nowhere");
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.code(), "not_found");
  const Answer wrong = a.send("PUT", "/projects", json::object(), "x");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.code(), "method_not_allowed");
  // A path with a malformed percent escape is refused as bad_request, not as not_found.
  EXPECT_EQ(a.get("/projects/%zz", "x").code(), "bad_request");
}

// Uses its own relay process rather than the suite's shared one, because it restarts and wipes it.
TEST(RelayRestart, KeepsDataAndAnEmptyDatabaseRefusesOldTokens) {
  test::RelayProcess relay;
  TestPerson ann = register_person(Api(relay.base_url()), "ann@example.com");
  const Answer created =
      Api(relay.base_url()).send("POST", "/projects", {{"name", "kept"}}, ann.token);
  ASSERT_EQ(created.status, 201);

  // After a restart on the same database, the token and the project are still valid.
  relay.restart();
  const Answer after = Api(relay.base_url()).get("/projects", ann.token);
  ASSERT_EQ(after.status, 200) << after.raw;
  EXPECT_EQ(after.body["projects"][0]["name"], "kept");

  // Exit status 0 means the process ended cleanly on SIGTERM.
  EXPECT_EQ(relay.stop(), 0);  // SIGTERM ends it cleanly
  // Both the data directory and the database are emptied before the restart. The old token must
  // then be refused as unauthorized.
  std::filesystem::remove_all(relay.data_dir());
  relay.wipe_database();
  relay.restart();
  const Answer refused = Api(relay.base_url()).get("/projects", ann.token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.code(), "unauthorized");
}

}  // namespace
}  // namespace lockwell::relay_server::testing
