// The crypto loops behind project_detail and the membership changes, on real age ciphertexts:
// what each value becomes, in which order, and that splitting the work over threads changes
// nothing of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/commands/membership.h"
#include "app/commands/projects.h"
#include "core/age.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;

// Views a string's bytes as the unsigned byte span that core::encrypt_to_b64 takes, without
// copying, so s must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sorts the recipients first, so the set is in the same Recipient order that recipients_of
// produces. A failed encryption is recorded as a test failure and yields the empty text instead of
// aborting the test.
std::string seal(std::string_view plaintext, std::vector<core::Recipient> to) {
  std::sort(to.begin(), to.end());
  auto ciphertext = core::encrypt_to_b64(bytes_of(plaintext), to);
  EXPECT_TRUE(ciphertext.has_value());
  return ciphertext.value_or("");
}

// Any failure to decrypt becomes the marker "<unreadable>", so tests can compare readable and
// unreadable outcomes as plain strings; no plaintext used in these tests equals the marker.
std::string open(const std::string& b64, const core::Identity& id) {
  auto plaintext = core::decrypt_from_b64(b64, id);
  return plaintext ? std::string(plaintext->view()) : "<unreadable>";
}

// Each test gets fresh identities: me_ is the caller, other_ owns values that me_ may be unable to
// read, and newcomer_ plays the member being added.
class ProjectCryptoTest : public ::testing::Test {
 protected:
  core::Identity me_ = core::Identity::generate();
  core::Identity other_ = core::Identity::generate();
  core::Identity newcomer_ = core::Identity::generate();
};

// One element for each odd shape: a value sealed only to other_, a numeric name, missing or
// numeric or non-base64 ciphertext, a non-object element, invalid UTF-8 and empty plaintext. Every
// element still yields exactly one entry at its own index.
TEST_F(ProjectCryptoTest, DetailMarksWhatThisKeyCannotOpen) {
  ordered_json keys = ordered_json::array({
      {{"name", "A"},
       {"ciphertext", seal("alpha", {me_.recipient(), other_.recipient()})},
       {"updated_at", "2024-01-01T00:00:00Z"}},
      {{"name", "OLD"}, {"ciphertext", seal("before", {other_.recipient()})}},
      {{"name", 7}, {"ciphertext", seal("x", {me_.recipient()})}, {"updated_at", 12}},
      {{"name", "NOCIPHER"}},
      {{"name", "NUMCIPHER"}, {"ciphertext", 5}},
      {{"name", "DAMAGED"}, {"ciphertext", "not base64!"}},
      "not an object",
      {{"name", "BADUTF8"},
       {"ciphertext", seal("a\xFF"
                           "b\xE2\x82",
                           {me_.recipient()})}},
      {{"name", "EMPTY"}, {"ciphertext", seal("", {me_.recipient()})}},
  });
  // "updated_at" is copied whatever its type, so 12 stays a number and a missing one becomes null.
  // The BADUTF8 literal is split after \xFF so that "b" is not read as another hex digit; both bad
  // sequences come back as U+FFFD.
  const ordered_json want = ordered_json::parse(R"([
    {"name":"A","updated_at":"2024-01-01T00:00:00Z","value":"alpha","readable":true},
    {"name":"OLD","updated_at":null,"value":null,"readable":false},
    {"name":"","updated_at":12,"value":"x","readable":true},
    {"name":"NOCIPHER","updated_at":null,"value":null,"readable":false},
    {"name":"NUMCIPHER","updated_at":null,"value":null,"readable":false},
    {"name":"DAMAGED","updated_at":null,"value":null,"readable":false},
    {"name":"","updated_at":null,"value":null,"readable":false},
    {"name":"BADUTF8","updated_at":null,"value":"a\uFFFDb\uFFFD","readable":true},
    {"name":"EMPTY","updated_at":null,"value":"","readable":true}
  ])");
  EXPECT_EQ(detail_keys(keys, me_, 1), want);
  // A non-array key list, whether an object or null, gives an empty array rather than a failure.
  EXPECT_EQ(detail_keys(ordered_json::object(), me_, 1), ordered_json::array());
  EXPECT_EQ(detail_keys(nullptr, me_, 1), ordered_json::array());
}

// A project large enough to be split, with unreadable values in several chunks.
ordered_json big_project(const core::Identity& me, const core::Identity& other, int count) {
  // Builds count elements; the caller's copy is what the tests slice and filter.
  ordered_json keys = ordered_json::array();
  for (int i = 0; i < count; ++i) {
    // Every value is sealed to other; the items with i % 37 == 5 (5, 42, 79, 116, 153, 190) leave
    // me out, so any split of 200 items has unreadable values in several chunks.
    const bool mine = i % 37 != 5;
    std::vector<core::Recipient> to{other.recipient()};
    if (mine) to.push_back(me.recipient());
    // Items 150 to 199 reuse the names of items 0 to 49, for example item 155 is "K5" again, which
    // exercises the rule that the later element wins.
    keys.push_back({{"name", "K" + std::to_string(i % 150)},  // names repeat
                    {"ciphertext", seal("v" + std::to_string(i), to)}});
  }
  return keys;
}

// The split run must equal the single-thread run element by element, including 64 workers, where
// chunks hold only a few items each.
TEST_F(ProjectCryptoTest, SplittingTheDetailOverThreadsChangesNothing) {
  const ordered_json keys = big_project(me_, other_, 200);
  const ordered_json sequential = detail_keys(keys, me_, 1);
  // Index 5 is the first value without me_ as a recipient; 199 % 37 is 14, so the last value
  // opens.
  EXPECT_EQ(sequential[5]["readable"], false);
  EXPECT_EQ(sequential[199]["value"], "v199");
  for (std::size_t workers : {2u, 3u, 4u, 64u}) {
    EXPECT_EQ(detail_keys(keys, me_, workers), sequential) << workers;
  }
}

// The two "B" elements make the later "b2" win, and the nameless element is stored under "". The
// map orders names byte by byte, so "" comes before "A" and "A" before "B".
TEST_F(ProjectCryptoTest, ReencryptionCoversEveryNameOnceLaterWins) {
  std::vector<core::Recipient> to{me_.recipient(), newcomer_.recipient()};
  std::sort(to.begin(), to.end());
  const ordered_json keys = ordered_json::array({
      {{"name", "B"}, {"ciphertext", seal("b1", {me_.recipient()})}},
      {{"name", "A"}, {"ciphertext", seal("a", {me_.recipient(), other_.recipient()})}},
      {{"name", "B"}, {"ciphertext", seal("b2", {me_.recipient()})}},
      {{"ciphertext", seal("nameless", {me_.recipient()})}},
  });
  auto map = reencrypt_all(keys, me_, to, 1);
  ASSERT_TRUE(map.has_value()) << map.error();
  std::vector<std::string> names;
  for (const auto& [name, _] : *map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "A", "B"}));
  EXPECT_EQ(open(map->at("B"), newcomer_), "b2");
  EXPECT_EQ(open(map->at("A"), me_), "a");
  EXPECT_EQ(open(map->at(""), newcomer_), "nameless");
  // "A" was sealed to me_ and other_, but it is re-encrypted only to to, so other_ loses access.
  EXPECT_EQ(open(map->at("A"), other_), "<unreadable>");  // no longer a recipient

  std::vector<std::string> sent;  // the request body keeps the names in byte order
  const nlohmann::json body = to_json(*map);
  for (const auto& item : body.items()) sent.push_back(item.key());
  EXPECT_EQ(sent, names);
  // A non-array key list gives an empty map rather than an error.
  EXPECT_EQ(reencrypt_all(ordered_json::object(), me_, to, 1)->size(), 0u);
}

TEST_F(ProjectCryptoTest, ReencryptionStopsAtTheFirstFailureInListOrder) {
  const std::vector<core::Recipient> to{me_.recipient()};
  struct Case {
    const char* what;
    ordered_json keys;
    std::vector<core::Recipient> to;
    std::string error;
  };
  // The shared tail of the cannot-decrypt message; each case prefixes it with the quoted name.
  const std::string cannot_read =
      "\", so you can't re-encrypt it for the new member list. Ask someone who currently has "
      "access to make this change.";
  // In "not mine", both THEIRS and ALSO fail, but only THEIRS, the first in list order, is named.
  // An element with neither field fails to decrypt under the empty name. With no recipients every
  // value opens, and the core's no-recipients message is what fails.
  const std::vector<Case> cases = {
      {"not mine",
       {{{"name", "OK"}, {"ciphertext", seal("1", {me_.recipient()})}},
        {{"name", "THEIRS"}, {"ciphertext", seal("2", {other_.recipient()})}},
        {{"name", "ALSO"}, {"ciphertext", seal("3", {other_.recipient()})}}},
       to,
       "You can't read \"THEIRS" + cannot_read},
      {"no ciphertext, no name", {{{"x", 1}}}, to, "You can't read \"" + cannot_read},
      {"empty recipient set",
       {{{"name", "OK"}, {"ciphertext", seal("1", {me_.recipient()})}}},
       {},
       core::Error(core::ErrorKind::kNoRecipients).message()},
  };
  // All cases run with one worker, so they pin down the plain loop's behaviour that the split runs
  // must match.
  for (const auto& c : cases) {
    auto map = reencrypt_all(c.keys, me_, c.to, 1);
    ASSERT_FALSE(map.has_value()) << c.what;
    EXPECT_EQ(map.error(), c.error) << c.what;
  }
}

TEST_F(ProjectCryptoTest, SplittingTheReencryptionKeepsResultAndFirstFailure) {
  std::vector<core::Recipient> to{me_.recipient(), newcomer_.recipient()};
  std::sort(to.begin(), to.end());

  ordered_json readable = big_project(me_, other_, 200);
  ordered_json all_mine = ordered_json::array();
  // Keeps only the items that me_ can open, so both runs below succeed.
  for (const auto& item : readable) {
    if (open(item["ciphertext"], me_) != "<unreadable>") all_mine.push_back(item);
  }
  // Fresh age encryptions of the same plaintext differ, so the two runs are compared by opening
  // each ciphertext with newcomer_ rather than by comparing the texts.
  auto sequential = reencrypt_all(all_mine, me_, to, 1);
  auto split = reencrypt_all(all_mine, me_, to, 4);
  ASSERT_TRUE(sequential.has_value() && split.has_value());
  ASSERT_EQ(split->size(), sequential->size());
  for (const auto& [name, ciphertext] : *split) {
    EXPECT_EQ(open(ciphertext, newcomer_), open(sequential->at(name), newcomer_)) << name;
  }

  // Failures at 5, 42, 79, ...: every split must name item 5, the first in list order.
  for (std::size_t workers : {1u, 2u, 4u}) {
    // Item 5 ("K5") is the first failure in list order, so every worker count must report it, even
    // when a thread handling a later chunk fails first.
    auto map = reencrypt_all(readable, me_, to, workers);
    ASSERT_FALSE(map.has_value());
    EXPECT_TRUE(map.error().starts_with("You can't read \"K5\"")) << workers << map.error();
  }
}

}  // namespace
}  // namespace lockwell::commands
