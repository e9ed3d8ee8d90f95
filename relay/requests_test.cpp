/*
 * Tests the relay's input checks by calling them directly, with no server or database involved.
 * The checks cover splitting and percent-decoding of a request target, the error sentences of the
 * body parsers, the UTF-8, value-name and email rules, and counting the recipients of a
 * ciphertext.
 */
#include <gtest/gtest.h>

#include "core/age.h"
#include "relay/requests.h"
#include "relay/target.h"
#include "relay/validation.h"

namespace lockwell::relay_server {
namespace {

TEST(ParseTarget, DecodesEachSegmentAfterSplitting) {
  // Segments are split on '/' before they are decoded, so "%2F" stays inside the last segment as
  // "a/b". A '+' in the path stays a literal plus, while "%2B" and "%40" in the query decode to
  // "+" and "@".
  auto t = parse_target("/projects/p1/keys/a%2Fb%20c+d?email=ann%2Bx%40example.com&x");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->segments, (std::vector<std::string>{"projects", "p1", "keys", "a/b c+d"}));
  EXPECT_EQ(t->query.at("email"), "ann+x@example.com");
  EXPECT_EQ(t->query.at("x"), "");
  // Refused targets: one that does not start with '/', an escape cut short, an escape with non-hex
  // digits, and a lone '%' in the query.
  for (const char* bad : {"projects", "/a%2", "/a%zz", "/?e=%"}) {
    EXPECT_FALSE(parse_target(bad).has_value()) << bad;
  }
}

TEST(ParseBodies, NameTheFieldThatIsWrong) {
  struct Case {
    const char* body;
    const char* message;
  };
  // Every case is an add-member body with exactly one fault. The faults come in member order:
  // missing first, then the wrong type. A null or 1.5 for expected_version is reported as not an
  // integer, not as missing.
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
  for (const auto& c : cases) {
    auto parsed = parse_add_member_body(c.body);
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error().code, "bad_request") << c.body;
    EXPECT_EQ(parsed.error().message, c.message) << c.body;
  }
  // A well-formed body keeps expected_version as a number and the keys map entry by entry.
  auto ok = parse_add_member_body(R"({"person_id":"p","expected_version":3,"keys":{"A":"x"}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->expected_version, 3);
  EXPECT_EQ(ok->keys.at("A"), "x");
  EXPECT_TRUE(parse_empty_body("").has_value());
  EXPECT_TRUE(parse_empty_body("{}").has_value());
  // An empty body counts as {}, but a truncated object such as "{" is refused as JSON.
  EXPECT_FALSE(parse_empty_body("{").has_value());
  EXPECT_EQ(parse_put_value_body("{}").error().message, "The field \"ciphertext\" is missing.");
  // The name is trimmed on both sides, so " x " becomes "x".
  EXPECT_EQ(parse_create_project_body(R"({"name":" x "})")->name, "x");
}

TEST(Validation, Utf8NamesAndEmails) {
  EXPECT_TRUE(is_valid_utf8("plain ü €  𝄞"));
  // Each of these byte strings breaks the UTF-8 encoding rules in its own way, and every one must
  // be refused.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_FALSE(check_value_name("").has_value());
  // 256 bytes is the longest name accepted and 257 is refused. The NUL case passes its length 3
  // explicitly, because the char* constructor would stop at the NUL and leave just "a".
  EXPECT_TRUE(check_value_name(std::string(256, 'x')).has_value());
  EXPECT_FALSE(check_value_name(std::string(257, 'x')).has_value());
  EXPECT_FALSE(check_value_name(std::string("a\0b", 3)).has_value());
  // normalize_email trims but keeps the case. email_key lowercases, so addresses that differ only
  // in case compare equal. Text with no '@' is refused.
  EXPECT_EQ(normalize_email("  Ann@Example.COM ").value(), "Ann@Example.COM");
  EXPECT_EQ(email_key("Ann@Example.COM"), "ann@example.com");
  EXPECT_FALSE(normalize_email("ann").has_value());
}

TEST(Validation, CiphertextRecipientsCountsX25519Stanzas) {
  // Three fresh recipients give three stanzas, so the result 3 shows that every stanza is counted.
  // An extra '=' at the end, a leading space, or empty text all fail with "invalid_ciphertext".
  std::vector<core::Recipient> keys = {core::Identity::generate().recipient(),
                                       core::Identity::generate().recipient(),
                                       core::Identity::generate().recipient()};
  const std::uint8_t plaintext[] = {'v'};
  const std::string text = core::encrypt_to_b64(plaintext, keys).value();
  EXPECT_EQ(ciphertext_recipients(text).value(), 3u);
  EXPECT_EQ(ciphertext_recipients(text + "=").error().code, "invalid_ciphertext");
  EXPECT_EQ(ciphertext_recipients(" " + text).error().code, "invalid_ciphertext");
  EXPECT_EQ(ciphertext_recipients("").error().code, "invalid_ciphertext");
}

}  // namespace
}  // namespace lockwell::relay_server
