/*
 * Tests the request-parsing layer: parse_target splitting a raw target into decoded path segments
 * and query parameters, the parse_*_body functions turning JSON bodies into typed requests or
 * naming the offending field in an ApiError, and the validation helpers for UTF-8, value names,
 * email addresses and age ciphertexts. Body cases call each parser directly and compare both the
 * error code and the exact message text, so any change to user-facing wording must be mirrored
 * here. Key and ciphertext cases generate fresh age identities, so they exercise real key parsing
 * and encryption rather than fixed strings.
 */
#include "relay/routes/requests.h"

#include <gtest/gtest.h>

#include "core/age.h"
#include "relay/routes/target.h"
#include "relay/routes/validation.h"

namespace lockwell::relay_server {
namespace {

TEST(ParseTarget, DecodesEachSegmentAfterSplitting) {
  // The encoded %2F in the last segment decodes to "/" without splitting it, %20 becomes a blank
  // and "+" stays a plus sign; the bare "x" with no "=" yields an empty value.
  auto t = parse_target("/projects/p1/keys/a%2Fb%20c+d?email=ann%2Bx%40example.com&x");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->segments, (std::vector<std::string>{"projects", "p1", "keys", "a/b c+d"}));
  EXPECT_EQ(t->query.at("email"), "ann+x@example.com");
  EXPECT_EQ(t->query.at("x"), "");
  // Each of these is refused: a target without a leading slash, an escape cut short at the end, an
  // escape with non-hexadecimal digits, and a bare "%" in a query value.
  for (const char* bad : {"projects", "/a%2", "/a%zz", "/?e=%"}) {
    EXPECT_FALSE(parse_target(bad).has_value()) << bad;
  }
}

TEST(ParseBodies, NameTheFieldThatIsWrong) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The cases follow the order the checks apply: JSON syntax, then object shape, then each field's
  // presence and type. A null field counts as the wrong type, not as missing.
  const Case cases[] = {
      {"", "The request body is not valid JSON."},
      {"[1]", "The request body must be a JSON object."},
      {"{\"expected_version\": 1, \"keys\": {}}", "The field \"person_id\" is missing."},
      {"{\"person_id\": 1, \"expected_version\": 1, \"keys\": {}}",
       "The field \"person_id\" must be a string."},
      {"{\"person_id\": \"p\", \"keys\": {}}", "The field \"expected_version\" is missing."},
      {"{\"person_id\": \"p\", \"expected_version\": 1.5, \"keys\": {}}",
       "The field \"expected_version\" must be an integer."},
      {"{\"person_id\": \"p\", \"expected_version\": null, \"keys\": {}}",
       "The field \"expected_version\" must be an integer."},
      {"{\"person_id\": \"p\", \"expected_version\": 1, \"keys\": []}",
       "The field \"keys\" must be an object."},
      {"{\"person_id\": \"p\", \"expected_version\": 1, \"keys\": {\"A\": 1}}",
       "Every entry of the field \"keys\" must be a ciphertext string."},
  };
  // Every case must fail with "bad_request" and the exact message that names the field at fault.
  for (const auto& c : cases) {
    auto parsed = parse_add_member_body(c.body);
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error().code, "bad_request") << c.body;
    EXPECT_EQ(parsed.error().message, c.message) << c.body;
  }
  auto ok = parse_add_member_body(R"({"person_id":"p","expected_version":3,"keys":{"A":"x"}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->expected_version, 3);
  EXPECT_EQ(ok->keys.at("A"), "x");
  // Where no body is expected, an empty body and "{}" are both accepted, but malformed JSON is
  // still refused.
  EXPECT_TRUE(parse_empty_body("").has_value());
  EXPECT_TRUE(parse_empty_body("{}").has_value());
  EXPECT_FALSE(parse_empty_body("{").has_value());
  EXPECT_EQ(parse_put_value_body("{}").error().message, "The field \"ciphertext\" is missing.");
  // Project names are trimmed before they are stored in the parsed request.
  EXPECT_EQ(parse_create_project_body(R"({"name":" x "})")->name, "x");
}

TEST(ParseBodies, TeamPersonAndAccountBodies) {
  struct Case {
    const char* what;
    // Holds only success or the error, so results from parsers with different value types fit in
    // one table.
    std::expected<void, ApiError> result;
    const char* code;
    const char* message;
  };
  // Drops the parsed value and keeps just the outcome, so every parser's result collapses to
  // std::expected<void, ApiError>.
  auto status = [](auto parsed) -> std::expected<void, ApiError> {
    if (!parsed) return std::unexpected(parsed.error());
    return {};
  };
  // Name problems answer "invalid_name" and email problems "invalid_email"; shape and type
  // problems answer "bad_request".
  const Case cases[] = {
      {"team name blank", status(parse_update_team_body(R"({"name":"  "})")), "invalid_name",
       "The \"name\" must not be empty."},
      {"team switch as text",
       status(parse_update_team_body(R"({"members_can_manage_people":"1"})")), "bad_request",
       "The field \"members_can_manage_people\" must be true or false."},
      {"permission null", status(parse_member_permissions_body(R"({"can_manage_projects":null})")),
       "bad_request", "The field \"can_manage_projects\" must be true or false."},
      {"invite without @", status(parse_invite_body(R"({"email":"ann"})")), "invalid_email",
       "That doesn't look like an email address."},
      {"invite with a line break", status(parse_invite_body(R"({"email":"a@b\r\nBcc: c@d"})")),
       "invalid_email", "That doesn't look like an email address."},
      {"person name missing", status(parse_update_person_body("{}")), "bad_request",
       "The field \"name\" is missing."},
      {"rotation key", status(parse_rotate_key_body(R"({"public_key":"age1x"})")),
       "invalid_public_key", nullptr},
      {"deletion projects list", status(parse_delete_account_body(R"({"projects":[]})")),
       "bad_request", "The field \"projects\" must be an object."},
      {"deletion entry", status(parse_delete_account_body(R"({"projects":{"p":1}})")),
       "bad_request",
       "Every entry of the field \"projects\" must be an object with \"expected_version\" and "
       "\"keys\"."},
      {"deletion version",
       status(
           parse_delete_account_body(R"({"projects":{"p":{"expected_version":null,"keys":{}}}})")),
       "bad_request", "The field \"expected_version\" must be an integer."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().code, c.code) << c.what;
    // A null message skips the text check, because the rotation-key message embeds the age
    // parser's own detail, which this test does not pin.
    if (c.message != nullptr) {
      EXPECT_EQ(c.result.error().message, c.message) << c.what;
    }
  }

  const auto team =
      parse_update_team_body(R"({"name":" Ops ","members_can_manage_projects":false})");
  ASSERT_TRUE(team.has_value());
  EXPECT_EQ(team->name, "Ops");
  // Switches left out of the body stay unset rather than defaulting to false, so an update changes
  // only what was sent.
  EXPECT_FALSE(team->members_can_manage_people.has_value());
  EXPECT_EQ(team->members_can_manage_projects, false);
  EXPECT_FALSE(parse_update_team_body("{}")->name.has_value());
  // Unlike a team name, a person's name may be blank; it trims to an empty string.
  EXPECT_EQ(parse_update_person_body(R"({"name":"  "})")->name, "");
  // Only the surrounding blanks are removed; the address keeps its case.
  EXPECT_EQ(parse_invite_body(R"({"email":" Ann@Example.com "})")->email, "Ann@Example.com");
  EXPECT_FALSE(parse_delete_account_body("{}")->projects.has_value());
  // An empty body and a missing "projects" field both leave the projects map unset.
  EXPECT_FALSE(parse_delete_account_body("")->projects.has_value());
  const auto deletion = parse_delete_account_body(
      R"({"projects":{"p1":{"expected_version":4,"keys":{"A":"x"}},"p2":{"expected_version":1,"keys":{}}}})");
  ASSERT_TRUE(deletion.has_value());
  ASSERT_EQ(deletion->projects->size(), 2u);
  EXPECT_EQ(deletion->projects->at("p1").expected_version, 4);
  EXPECT_EQ(deletion->projects->at("p1").keys.at("A"), "x");
  // A freshly generated recipient keeps the test free of any fixed key. The padded copy must come
  // back trimmed to exactly this text.
  const std::string key = core::Identity::generate().recipient().as_str();
  EXPECT_EQ(parse_rotate_key_body(R"({"public_key":"  )" + key + R"( "})")->public_key, key);
}

TEST(Validation, Utf8NamesAndEmails) {
  EXPECT_TRUE(is_valid_utf8("plain ü €  𝄞"));
  // Each of these byte strings breaks a different UTF-8 rule and must be refused.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_FALSE(check_value_name("").has_value());
  // The limit is 256 bytes inclusive: 256 bytes pass and 257 fail.
  EXPECT_TRUE(check_value_name(std::string(256, 'x')).has_value());
  EXPECT_FALSE(check_value_name(std::string(257, 'x')).has_value());
  // The explicit length keeps the embedded NUL, which a C string would end at.
  EXPECT_FALSE(check_value_name(std::string("a\0b", 3)).has_value());
  // Control characters, line breaks, tabs and characters that change the direction of text must
  // all be refused, each with "invalid_name".
  for (const char* refused : {"a\x1b]0;x\x07", "A\nB", "A\rB", "A\tB", "A\x7f", "A\xc2\x9b",
                              "\xe2\x80\xae"
                              "A",
                              "A\xe2\x81\xa6", "A\xe2\x80\x8f", "A\xe2\x80\xa8"}) {
    const auto checked = check_value_name(refused);
    ASSERT_FALSE(checked.has_value()) << ::testing::PrintToString(std::string(refused));
    EXPECT_EQ(checked.error().code, "invalid_name");
  }
  // Non-ASCII letters, spaces, punctuation and shell-like text are accepted; names are only
  // checked, never escaped.
  for (const char* kept : {"API_KEY", "grüße", "名前", "with space", "a.b-c", "$(touch x)"}) {
    EXPECT_TRUE(check_value_name(kept).has_value()) << kept;
  }
  // Trimming keeps the case; email_key lowercases the ASCII letters separately to build a
  // comparison key.
  EXPECT_EQ(normalize_email("  Ann@Example.COM ").value(), "Ann@Example.COM");
  EXPECT_EQ(email_key("Ann@Example.COM"), "ann@example.com");
  EXPECT_FALSE(normalize_email("ann").has_value());
}

TEST(Validation, CiphertextRecipientsCountsX25519Stanzas) {
  std::vector<core::Recipient> keys = {core::Identity::generate().recipient(),
                                       core::Identity::generate().recipient(),
                                       core::Identity::generate().recipient()};
  // Encrypting one byte to three recipients must yield a header with three X25519 stanzas.
  const std::uint8_t plaintext[] = {'v'};
  const std::string text = core::encrypt_to_b64(plaintext, keys).value();
  EXPECT_EQ(ciphertext_recipients(text).value(), 3u);
  // Strict base64 refuses extra padding and a leading blank, and an empty string is refused too.
  EXPECT_EQ(ciphertext_recipients(text + "=").error().code, "invalid_ciphertext");
  EXPECT_EQ(ciphertext_recipients(" " + text).error().code, "invalid_ciphertext");
  EXPECT_EQ(ciphertext_recipients("").error().code, "invalid_ciphertext");
}

}  // namespace
}  // namespace lockwell::relay_server
