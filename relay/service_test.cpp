// The service without HTTP, on a real SQLite database: limits that are slow to reach over the
// network and failures injected half-way through a transaction.

#include "relay/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "core/age.h"
#include "relay/routes/json_text.h"
#include "relay/storage/ids.h"
#include "tests/support/temp_folder.h"

namespace lockwell::relay_server {
namespace {

using nlohmann::json;

// Encrypts a one-byte plaintext to n freshly generated keys and answers the base64 text. The
// identities are thrown away, so only the number of recipients matters to the tests. `.value()`
// throws if encryption fails, which fails the test.
std::string ciphertext_for(std::size_t n) {
  std::vector<core::Recipient> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back(core::Identity::generate().recipient());
  const std::uint8_t plaintext[] = {'v'};
  return core::encrypt_to_b64(plaintext, keys).value();
}

// Each test gets a new SQLite file in its own temporary folder. It also gets an owner registered
// through the service with a bearer token, and one project, whose path "/projects/<id>" is kept in
// project_.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = open_storage("sqlite:" + db_path()).value();
    service_ = std::make_unique<Service>(*storage_, ServiceSettings{"https://relay.example"});
    // Registration is a public route, so no token is passed; 201 is the only status that yields a
    // token and person id.
    const Reply owner = call("POST", "/people", "",
                             {{"email", "ann@example.com"},
                              {"public_key", core::Identity::generate().recipient().as_str()}});
    ASSERT_EQ(owner.status, 201);
    token_ = owner.body["token"];
    owner_id_ = owner.body["person"]["id"];
    const Reply project = call("POST", "/projects", token_, {{"name", "web"}});
    project_ = "/projects/" + project.body["project"]["id"].get<std::string>();
  }
  // The Service holds a reference to the storage, so it is destroyed first.
  void TearDown() override {
    service_.reset();
    storage_.reset();
  }
  std::string db_path() const { return (dir_ / "relay.sqlite3").string(); }
  // A null body is sent as empty text. An empty token sends no Authorization header, which makes
  // every non-public route answer 401. The RequestView points into the local strings, which
  // outlive the handle call.
  Reply call(const std::string& method, const std::string& target, const std::string& token,
             const json& body = nullptr) const {
    const std::string text = body.is_null() ? "" : body.dump();
    const std::string auth = token.empty() ? "" : "Bearer " + token;
    Reply reply = service_->handle({method, target, auth, text});
    // A reply written as text is checked as the JSON a client reads.
    if (!reply.text.empty()) reply.body = json::parse(reply.text);
    return reply;
  }
  // Opens a second connection to the same file, outside the Storage and its transactions, to plant
  // triggers or rewrite rows that no route can reach.
  void sql(const char* statement) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // folder_ is declared before dir_ because dir_'s initializer reads it, and members are
  // initialized in declaration order.
  test::TempFolder folder_{"service"};
  const std::filesystem::path dir_ = folder_.path();
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<Service> service_;
  std::string token_, owner_id_, project_;
};

TEST_F(ServiceTest, AProjectHoldsAtMost5000Values) {
  // Drops the 10 characters of "/projects/", leaving the bare project id.
  const std::string id = project_.substr(10);
  {
    auto tx = storage_->begin(TxMode::kWrite).value();
    for (int i = 0; i < 5000; ++i) {
      // Written straight to storage, which skips validation: "x" is not a ciphertext, and 5000
      // writes in one transaction is fast.
      ASSERT_TRUE(tx->put_value(id, {"V" + std::to_string(i), "x", now_iso8601()}));
    }
    ASSERT_TRUE(tx->commit());
  }
  const std::string ciphertext = ciphertext_for(1);
  const Reply refused = call("PUT", project_ + "/keys/ONE_MORE", token_,
                             {{"ciphertext", ciphertext}, {"expected_version", 1}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["error"], "too_many_values");
  // Replacing a stored value is still fine.
  EXPECT_EQ(call("PUT", project_ + "/keys/V7", token_,
                 {{"ciphertext", ciphertext}, {"expected_version", 1}})
                .status,
            200);
  // Still 5000: ONE_MORE was never stored and V7 was replaced in place.
  EXPECT_EQ(call("GET", project_ + "/keys", token_).body["keys"].size(), 5000u);
}

// The value list is written as text straight from the rows: the same bytes as the tree of its
// values serialized, for names that need escaping too, in byte order of the names.
TEST_F(ServiceTest, TheValueListIsTheSerializedTreeOfItsValues) {
  const std::string id = project_.substr(10);
  // Names that need JSON escaping: a quote, a backslash, a newline, the bytes 0x01, 0x1f and 0x7f,
  // and multi-byte UTF-8. "Z" and "a" test the byte order.
  const std::string names[] = {
      "PLAIN", "quote\"d", "back\\slash", "line\nbreak\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac",
      "Z",     "a"};
  {
    auto tx = storage_->begin(TxMode::kWrite).value();
    for (const std::string& name : names) {
      // Storage is used directly because check_value_name would refuse the control characters.
      ASSERT_TRUE(tx->put_value(id, {name, ciphertext_for(1), now_iso8601()}));
    }
    ASSERT_TRUE(tx->commit());
  }
  json expected_keys = json::array();
  {
    auto tx = storage_->begin(TxMode::kRead).value();
    const std::vector<StoredValue> values = tx->values(id).value();
    for (const StoredValue& v : values) {
      expected_keys.push_back(
          {{"name", v.name}, {"ciphertext", v.ciphertext}, {"updated_at", v.updated_at}});
    }
  }
  ASSERT_EQ(expected_keys.size(), std::size(names));
  // Byte order puts upper case first: 'P' (0x50) < 'Z' (0x5A) < 'a' (0x61), so "PLAIN" is at index
  // 0 and "Z" at index 1.
  EXPECT_EQ(expected_keys[0]["name"], "PLAIN");
  // Called without the helper so that list.text is compared byte for byte as written, not after a
  // parse.
  const Reply list = service_->handle({"GET", project_ + "/keys", "Bearer " + token_, ""});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.text, json_text({{"keys", expected_keys}, {"encryption_version", 1}}));
  EXPECT_EQ(json::parse(list.text)["keys"][1]["name"], "Z");

  const Reply empty = call("GET",
                           "/projects/" +
                               call("POST", "/projects", token_, {{"name", "empty"}})
                                   .body["project"]["id"]
                                   .get<std::string>() +
                               "/keys",
                           token_);
  // A project without values still answers an empty array.
  EXPECT_EQ(empty.body, json({{"keys", json::array()}, {"encryption_version", 1}}));
}

// The database fails on the second value of a membership change, after the new member and the
// first value were already written in the transaction: the whole change is rolled back.
TEST_F(ServiceTest, AFailureHalfWayThroughAMembershipChangeChangesNothing) {
  const Reply bob = call("POST", "/people", "",
                         {{"email", "bob@example.com"},
                          {"public_key", core::Identity::generate().recipient().as_str()}});
  const std::string bob_id = bob.body["person"]["id"];
  const std::string team_id = call("GET", project_, token_).body["project"]["team_id"];
  {
    auto tx = storage_->begin(TxMode::kWrite).value();
    // Bob joins the owner's team directly but not the project; the service adds him to the project
    // further down.
    ASSERT_TRUE(tx->put_team_member({team_id, bob_id, TeamRole::kMember, false, false}));
    ASSERT_TRUE(tx->commit());
  }
  for (const char* name : {"A", "B"}) {
    ASSERT_EQ(call("PUT", project_ + "/keys/" + name, token_,
                   {{"ciphertext", ciphertext_for(1)}, {"expected_version", 1}})
                  .status,
              200);
  }
  const std::string before = call("GET", project_, token_).body.dump() +
                             call("GET", project_ + "/keys", token_).body.dump();
  // The trigger fires only on UPDATE, so the PUTs above are unaffected. During the membership
  // change it aborts the rewrite of B after A was already rewritten.
  sql("CREATE TRIGGER fail_b BEFORE UPDATE ON project_values WHEN NEW.name = 'B' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");

  // Each replacement is encrypted to two keys, one for the owner and one for Bob.
  // too_few_recipients would refuse fewer.
  const Reply failed = call("POST", project_ + "/members", token_,
                            {{"person_id", bob_id},
                             {"expected_version", 3},
                             {"keys", {{"A", ciphertext_for(2)}, {"B", ciphertext_for(2)}}}});
  // The injected abort is not a write conflict, so Service::handle does not retry it. from_storage
  // maps it to the generic 500.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["error"], "storage_error");
  EXPECT_EQ(call("GET", project_, token_).body.dump() +
                call("GET", project_ + "/keys", token_).body.dump(),
            before);

  sql("DROP TRIGGER fail_b");
  // The same request with the same expected version now succeeds, which shows the failed attempt
  // moved no version.
  EXPECT_EQ(call("POST", project_ + "/members", token_,
                 {{"person_id", bob_id},
                  {"expected_version", 3},
                  {"keys", {{"A", ciphertext_for(2)}, {"B", ciphertext_for(2)}}}})
                .status,
            200);
}

// Expiry is hard to reach over HTTP in a test: move the invitation's expiry into the past.
TEST_F(ServiceTest, ExpiredInvitationsNeitherShowNorAccept) {
  const std::string team = call("GET", "/teams", token_).body["teams"][0]["id"];
  // Mixed case on purpose: the mail keeps the address as typed, while matching goes by email_key,
  // which lower-cases ASCII letters.
  const Reply invited =
      call("POST", "/teams/" + team + "/invites", token_, {{"email", "Late@Example.com"}});
  ASSERT_EQ(invited.status, 200);
  const std::string link = invited.body["link"];
  ASSERT_TRUE(link.starts_with("https://relay.example/join/")) << link;
  ASSERT_EQ(invited.mail.size(), 1u);  // handed out with the answer, sent afterwards
  EXPECT_EQ(invited.mail[0].to, "Late@Example.com");
  EXPECT_NE(invited.mail[0].text.find(link), std::string::npos);
  // Strips public_url, leaving "/join/<token>", the public route for the invitation page.
  const std::string path = link.substr(std::string("https://relay.example").size());
  const Reply page = call("GET", path, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.html.find("Late@Example.com"), std::string::npos);

  // ISO 8601 texts of fixed width compare as times, so this date is before any current expiry.
  sql("UPDATE invitations SET expires_at = '2000-01-01T00:00:00.000Z'");
  EXPECT_EQ(call("GET", path, "").status, 404);
  EXPECT_EQ(call("GET", "/teams/" + team + "/members", token_).body["pending"], json::array());
  // Registers the invited address in lower case. Its email_key equals the invitation's, so only
  // the expiry keeps the invitation from matching.
  const Reply late = call("POST", "/people", "",
                          {{"email", "late@example.com"},
                           {"public_key", core::Identity::generate().recipient().as_str()}});
  ASSERT_EQ(late.status, 201);
  const std::string late_token = late.body["token"];
  EXPECT_EQ(call("GET", "/invitations", late_token).body["invitations"], json::array());
  const std::string token = path.substr(std::string("/join/").size());
  const Reply accepted = call("POST", "/invitations/accept", late_token, {{"token", token}});
  EXPECT_EQ(accepted.status, 404);
  // The team count is unchanged at one, so the refused acceptance joined nothing.
  EXPECT_EQ(call("GET", "/teams", late_token).body["teams"].size(), 1u);
}

TEST_F(ServiceTest, RefusedRequestsSendNoMail) {
  const std::string team = call("GET", "/teams", token_).body["teams"][0]["id"];
  // 300 + 2 = 302 bytes, over kMaxEmailBytes (254). attempt_once attaches mail only after a
  // commit, so a refusal carries none.
  const Reply refused = call("POST", "/teams/" + team + "/invites", token_,
                             {{"email", std::string(300, 'a') + "@x"}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.mail.empty());
}

TEST_F(ServiceTest, BearerSchemeIsCaseInsensitiveAndOtherSchemesAreRefused) {
  EXPECT_EQ(service_->handle({"GET", "/projects", "bearer " + token_, ""}).status, 200);
  // "Basic" fails the scheme comparison. "Bearer" alone is 6 bytes, not longer than "bearer " (7),
  // so bearer_token answers empty and the request is refused with 401.
  EXPECT_EQ(service_->handle({"GET", "/projects", "Basic " + token_, ""}).status, 401);
  EXPECT_EQ(service_->handle({"GET", "/projects", "Bearer", ""}).status, 401);
}

}  // namespace
}  // namespace lockwell::relay_server
