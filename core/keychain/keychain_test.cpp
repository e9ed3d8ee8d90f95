// Runs against the real Secret Service of the test session (scripts/with-test-session).
#include "core/keychain/keychain.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <string>

#include "core/keychain/libsecret_store.h"

namespace lockwell::core {
namespace {

// The full text the Keychain reports for a missing item: the prefix "keychain: " followed by
// status_description(kStatusItemNotFound).
constexpr std::string_view kNotFound =
    "keychain: The specified item could not be found in the keychain.";

// Runs a shell command line, feeding input on its stdin; returns its stdout.
std::string run(const std::string& command, std::string_view input = {}) {
  // The input goes in through an environment variable rather than into the command text, so it
  // needs no shell quoting. printf '%s' adds no newline, so a trailing newline reaches stdin only
  // when the input carries one.
  std::string line = "printf '%s' \"$LOCKWELL_STDIN\" | " + command;
  ::setenv("LOCKWELL_STDIN", std::string(input).c_str(), 1);
  std::string out;
  // The variable is set before popen so the child shell inherits it. If popen fails, run returns
  // an empty string and the caller sees no output.
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  ::unsetenv("LOCKWELL_STDIN");
  return out;
}

// Number of items the keyring holds for service and account, as secret-tool sees them.
int count_items(std::string_view service, std::string_view account) {
  // Stderr is merged into the output, so a failing search yields text with no item headers and
  // counts as 0.
  std::string out = run("secret-tool search --all service " + std::string(service) + " account " +
                        std::string(account) + " 2>&1");
  int count = 0;
  // Each item in secret-tool's output starts with a line beginning with '['. Every header after
  // the first follows a newline, so counting "\n[" misses only the first one. For
  // "[a]\n...\n[b]\n..." the loop counts 1 and the check below adds 1, giving 2.
  for (std::size_t at = out.find("\n["); at != std::string::npos; at = out.find("\n[", at + 1)) {
    ++count;
  }
  if (out.starts_with("[")) ++count;
  return count;
}

class KeychainTest : public ::testing::Test {
 protected:
  // A random person per test keeps runs against the shared session keyring away from items that
  // earlier runs left behind.
  void SetUp() override { person_ = "person-" + std::to_string(std::random_device{}()); }
  // Each delete ignores its result, because a test may never have created that item and would then
  // get not-found.
  void TearDown() override {
    (void)keychain_.delete_identity(person_);
    (void)keychain_.delete_token(person_);
    (void)keychain_.delete_pending(person_);
  }
  // store_ is declared before keychain_, and members are built in declaration order, so it exists
  // when keychain_ is constructed from it.
  LibsecretStore store_;
  Keychain keychain_{store_};
  std::string person_;
};

TEST_F(KeychainTest, StoringTwiceKeepsOneItemWithTheSecondKey) {
  Identity first = Identity::generate();
  Identity second = Identity::generate();
  ASSERT_TRUE(keychain_.store(person_, first).has_value());
  ASSERT_TRUE(keychain_.store(person_, second).has_value());
  EXPECT_EQ(count_items(kIdentityService, person_), 1);
  auto loaded = keychain_.load(person_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->recipient(), second.recipient());

  // Another person's item is separate.
  std::string other = person_ + "-other";
  // TearDown removes only person_'s items, so this test deletes the second person's item itself.
  ASSERT_TRUE(keychain_.store(other, first).has_value());
  EXPECT_EQ(keychain_.load(person_)->recipient(), second.recipient());
  EXPECT_EQ(keychain_.load(other)->recipient(), first.recipient());
  EXPECT_TRUE(keychain_.delete_identity(other).has_value());
}

TEST_F(KeychainTest, HandWrittenIdentityItemsAreTrimmedAndChecked) {
  Identity identity = Identity::generate();
  SecretString text = identity.expose_secret();
  const std::string store_command = "secret-tool store --label=handmade service " +
                                    std::string(kIdentityService) + " account " + person_;

  // The trailing newline checks that load trims the secret text before parsing it.
  run(store_command, std::string(text.view()) + "\n");
  auto loaded = keychain_.load(person_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->recipient(), identity.recipient());

  // A public recipient and arbitrary text both fail with the same private-key message.
  for (std::string bad : {identity.recipient().as_str(), std::string("hello")}) {
    run(store_command, bad);
    auto failed = keychain_.load(person_);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().message(), "invalid age identity (private key)") << bad;
  }

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so these bytes are
  // not valid UTF-8.
  const std::uint8_t invalid[] = {'A', 0xC3, 0x28};
  // This goes through store_ so the bytes skip Keychain's checks. update needs an existing item,
  // and the loop above left one.
  ASSERT_TRUE(store_.update(kIdentityService, person_, invalid).has_value());
  EXPECT_EQ(keychain_.load(person_).error().kind(), ErrorKind::kInvalidIdentity);
}

// The pending identity is an item of its own beside the identity: neither overwrites the
// other, and its absence is an answer, not a failure.
TEST_F(KeychainTest, PendingIdentityLivesBesideTheIdentity) {
  const Identity current = Identity::generate();
  const Identity next = Identity::generate();
  ASSERT_TRUE(keychain_.store(person_, current).has_value());
  // The outer result succeeds and the inner optional is empty: having no pending item is not an
  // error.
  auto none = keychain_.load_pending(person_);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(keychain_.store_pending(person_, next).has_value());
  EXPECT_EQ(count_items(kPendingIdentityService, person_), 1);
  auto pending = keychain_.load_pending(person_);
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->recipient().as_str(), next.recipient().as_str());
  EXPECT_EQ(keychain_.load(person_)->recipient().as_str(), current.recipient().as_str());

  ASSERT_TRUE(keychain_.delete_pending(person_).has_value());
  EXPECT_FALSE(keychain_.load_pending(person_)->has_value());
  // Deleting a second time finds nothing and reports the standard not-found text.
  EXPECT_EQ(keychain_.delete_pending(person_).error().message(), kNotFound);
  EXPECT_EQ(keychain_.load(person_)->recipient().as_str(), current.recipient().as_str());

  // Junk is written by hand so the pending slot can be checked against the identity validation.
  run("secret-tool store --label=x service " + std::string(kPendingIdentityService) + " account " +
          person_,
      "not a key");
  EXPECT_EQ(keychain_.load_pending(person_).error().kind(), ErrorKind::kInvalidIdentity);
}

TEST_F(KeychainTest, TokensRoundTripTrimmed) {
  // The leading space, the no-break space U+00A0 and the trailing newline are all trimmed.
  ASSERT_TRUE(keychain_.store_token(person_, " \u00a0tok-en\n").has_value());
  auto token = keychain_.load_token(person_);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->view(), "tok-en");

  // A token that is only whitespace trims to empty and still leaves exactly one item.
  ASSERT_TRUE(keychain_.store_token(person_, "\n").has_value());
  EXPECT_EQ(keychain_.load_token(person_)->view(), "");
  EXPECT_EQ(count_items(kTokenService, person_), 1);
}

// Items other programs wrote for the same service and account, each with another attribute set:
// secret-tool's own schema name, a foreign schema, an extra attribute. Storing leaves one item,
// ours, for each kind, and nothing of another account is touched.
TEST_F(KeychainTest, StoringLeavesNoOtherItemForTheSameAccount) {
  const std::string other_person = person_ + "-other";
  const Identity old_identity = Identity::generate();
  const SecretString old_text = old_identity.expose_secret();
  // The empty entry leaves secret-tool's own schema name. The other two add a different schema or
  // an extra attribute, so all three become separate items.
  const char* const foreign_attributes[] = {"", " xdg:schema org.example.Other",
                                            " note written-elsewhere"};
  auto write_foreign = [&](std::string_view service, const std::string& account,
                           std::string_view secret) {
    for (const char* extra : foreign_attributes) {
      run("secret-tool store --label=foreign service " + std::string(service) + " account " +
              account + extra,
          secret);
    }
    EXPECT_EQ(count_items(service, account), 3) << service;
  };

  write_foreign(kIdentityService, person_, old_text.view());
  // The same items are written for a second account, so the test can show that storing for person_
  // leaves that account alone.
  write_foreign(kIdentityService, other_person, old_text.view());
  const Identity fresh = Identity::generate();
  ASSERT_TRUE(keychain_.store(person_, fresh).has_value());
  EXPECT_EQ(count_items(kIdentityService, person_), 1);
  auto loaded = keychain_.load(person_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->recipient(), fresh.recipient());
  // The second account still holds its three foreign items.
  EXPECT_EQ(count_items(kIdentityService, other_person), 3);

  write_foreign(kTokenService, person_, "old-token");
  ASSERT_TRUE(keychain_.store_token(person_, "new-token").has_value());
  EXPECT_EQ(count_items(kTokenService, person_), 1);
  EXPECT_EQ(keychain_.load_token(person_)->view(), "new-token");

  // TearDown does not clear the second account, so the test removes its items here.
  run("secret-tool clear service " + std::string(kIdentityService) + " account " + other_person);
  EXPECT_EQ(count_items(kIdentityService, other_person), 0);
}

TEST_F(KeychainTest, TokenItemThatIsNotUtf8) {
  const std::uint8_t invalid[] = {'t', 0xFF, 0xFE, 'k'};
  // The bytes are written straight through store_, since store_token would not produce them. 0xFF
  // and 0xFE never occur in UTF-8.
  ASSERT_TRUE(store_.add(kTokenService, person_, invalid).has_value());
  auto token = keychain_.load_token(person_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message(), "keychain: token is not valid UTF-8");
}

TEST_F(KeychainTest, MissingItemsAreTheNotFoundStatus) {
  EXPECT_EQ(keychain_.load(person_).error().message(), kNotFound);
  EXPECT_EQ(keychain_.load_token(person_).error().message(), kNotFound);
  // Deleting an item that is absent fails with the same status as loading it.
  EXPECT_EQ(keychain_.delete_identity(person_).error().message(), kNotFound);
  EXPECT_EQ(keychain_.delete_token(person_).error().message(), kNotFound);

  ASSERT_TRUE(keychain_.store(person_, Identity::generate()).has_value());
  EXPECT_TRUE(keychain_.delete_identity(person_).has_value());
  EXPECT_EQ(count_items(kIdentityService, person_), 0);
  EXPECT_EQ(keychain_.load(person_).error().message(), kNotFound);
}

TEST_F(KeychainTest, StoreReportsDuplicatesAndMissingItems) {
  const std::uint8_t data[] = {1, 2, 3};
  // At the store level, update on an absent item fails with kStatusItemNotFound.
  EXPECT_EQ(store_.update(kTokenService, person_, data).error().status, kStatusItemNotFound);
  ASSERT_TRUE(store_.add(kTokenService, person_, data).has_value());
  auto again = store_.add(kTokenService, person_, data);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().status, kStatusDuplicateItem);
  EXPECT_EQ(again.error().detail(), "The specified item already exists in the keychain.");
  auto read = store_.read(kTokenService, person_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(read->span().begin(), read->span().end()),
            std::vector<std::uint8_t>({1, 2, 3}));
}

TEST(StoreFailureTest, DetailFallsBackToTheCode) {
  // An empty description falls back to "error code " followed by the status. A non-empty
  // description is returned as it is.
  EXPECT_EQ((StoreFailure{-25308, ""}.detail()), "error code -25308");
  EXPECT_EQ((StoreFailure{-1, "locked"}.detail()), "locked");
}

}  // namespace
}  // namespace lockwell::core
