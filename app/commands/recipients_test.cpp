/*
 * Checks recipients_of against real keys from fresh identities. Keys padded with whitespace are
 * accepted, duplicates are kept, and the output is sorted whatever the input order. Every failure
 * rejects the whole set with the message for its cause.
 */
#include "app/commands/recipients.h"

#include <gtest/gtest.h>

namespace lockwell::commands {
namespace {

using nlohmann::json;

std::string new_key() { return core::Identity::generate().recipient().as_str(); }

std::vector<std::string> texts(const std::vector<core::Recipient>& recipients) {
  std::vector<std::string> out;
  for (const auto& r : recipients) out.push_back(r.as_str());
  return out;
}

// keys[0] appears twice and keys[1] is padded with whitespace, yet the set is simply the four key
// texts, sorted.
TEST(RecipientsTest, SortsTrimsAndKeepsDuplicates) {
  std::vector<std::string> keys = {new_key(), new_key(), new_key()};
  json members = json::array({
      {{"public_key", keys[0]}, {"email", "a"}},
      {{"public_key", " \t" + keys[1] + "\n"}},
      {{"public_key", keys[2]}},
      {{"public_key", keys[0]}},
  });
  auto set = recipients_of(members);
  ASSERT_TRUE(set.has_value()) << set.error();
  std::vector<std::string> expected = {keys[0], keys[1], keys[2], keys[0]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts(*set), expected);

  // The ordered_json overload must give the same sorted set as the json overload.
  auto ordered = recipients_of(nlohmann::ordered_json::parse(members.dump()));
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(texts(*ordered), expected);

  // An empty member list is a valid, empty set, not an error.
  auto empty = recipients_of(json::array());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(RecipientsTest, FailsTheWholeSet) {
  const std::string good = new_key();
  const std::string no_key =
      "A project member has no public key; refusing to encrypt an incomplete set.";
  struct Case {
    json members;
    std::string error;
  };
  // Covers a non-array list, a null, numeric or missing key, a bare string element, an unparsable
  // key, and an identity's secret key offered as a public key.
  const Case cases[] = {
      {json(), "Malformed member list from the relay."},
      {json::object(), "Malformed member list from the relay."},
      {json("x"), "Malformed member list from the relay."},
      {json::array({{{"public_key", good}}, {{"public_key", nullptr}}}), no_key},
      {json::array({{{"public_key", good}}, {{"email", "b"}}}), no_key},
      {json::array({{{"public_key", 5}}}), no_key},
      {json::array({json("age1")}), no_key},
      {json::array({{{"public_key", good}}, {{"public_key", "age1nope"}}}),
       "invalid age recipient (public key): invalid Bech32 encoding"},
      {json::array({{{"public_key", core::Identity::generate().expose_secret().view()}}}),
       "invalid age recipient (public key): incorrect HRP"},
  };
  for (const Case& c : cases) {
    auto set = recipients_of(c.members);
    ASSERT_FALSE(set.has_value()) << c.members.dump();
    EXPECT_EQ(set.error(), c.error) << c.members.dump();
  }
}

}  // namespace
}  // namespace lockwell::commands
