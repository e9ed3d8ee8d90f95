/*
 * Checks the two account-secret caches against an in-memory secret store swapped in for each test,
 * so each test starts with an empty keychain and empty caches. The store counts its reads, and
 * most assertions compare that count after a lookup to show whether the answer came from a cache
 * or from the keychain. The last test runs in a child process because it leaves the identity lock
 * unusable for good.
 */
#include "app/commands/caches.h"

#include <gtest/gtest.h>

#include "app/commands/keychain_access.h"
#include "tests/support/memory_secret_store.h"

namespace lockwell::commands {
namespace {

class CachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // store_ keeps a plain pointer before ownership moves into the installed slot; it stays usable
    // only until TearDown swaps the store out.
    auto store = std::make_unique<testing::MemorySecretStore>();
    store_ = store.get();
    previous_ = install_secret_store(std::move(store));
    // The caches are process-wide, so an entry left by an earlier test would answer lookups
    // without a read and throw off the read counts.
    clear_caches();
  }
  void TearDown() override {
    // Cleared before the old store returns so no secret taken from this test's store outlives it.
    clear_caches();
    install_secret_store(std::move(previous_));
  }

  // The recipient text of person's identity as with_identity sees it.
  std::expected<std::string, std::string> lookup(std::string_view person) {
    return with_identity(person, [](const core::Identity& id) { return id.recipient().as_str(); });
  }

  testing::MemorySecretStore* store_ = nullptr;
  std::unique_ptr<core::SecretStore> previous_;
};

TEST_F(CachesTest, IdentityIsReadOncePerPersonUntilCleared) {
  core::Identity alice = core::Identity::generate();
  core::Identity bob = core::Identity::generate();
  ASSERT_TRUE(keychain().store("alice", alice).has_value());
  ASSERT_TRUE(keychain().store("bob", bob).has_value());

  EXPECT_EQ(lookup("alice"), alice.recipient().as_str());
  EXPECT_EQ(lookup("alice"), alice.recipient().as_str());
  // The second lookup for the same person is served by the cache: one read for two lookups.
  EXPECT_EQ(store_->reads(), 1);

  // Deleted from the keychain: still served from the cache.
  ASSERT_TRUE(keychain().delete_identity("alice").has_value());
  EXPECT_EQ(lookup("alice"), alice.recipient().as_str());
  EXPECT_EQ(store_->reads(), 1);

  // Another person replaces the pair.
  EXPECT_EQ(lookup("bob"), bob.recipient().as_str());
  EXPECT_EQ(store_->reads(), 2);
  // alice is neither cached nor stored any more, so this lookup reads (count 3) and fails with
  // kIdentityMissing.
  EXPECT_EQ(lookup("alice"), std::unexpected(std::string(kIdentityMissing)));
  EXPECT_EQ(store_->reads(), 3);

  // The failed lookup kept bob's pair.
  EXPECT_EQ(lookup("bob"), bob.recipient().as_str());
  EXPECT_EQ(store_->reads(), 3);

  clear_caches();
  EXPECT_EQ(lookup("bob"), bob.recipient().as_str());
  EXPECT_EQ(store_->reads(), 4);
}

TEST_F(CachesTest, IdentityFailuresAreOneSentence) {
  EXPECT_EQ(kIdentityMissing.size(), 124u);
  // An injected read failure reaches the caller as kIdentityMissing, the same sentence as a
  // missing item.
  store_->fail_reads(core::StoreFailure{-25293, "access refused"});
  EXPECT_EQ(lookup("carol"), std::unexpected(std::string(kIdentityMissing)));
  store_->fail_reads(std::nullopt);

  // An item that is not an identity.
  const std::string text = "not a key";
  ASSERT_TRUE(store_
                  ->add(core::kIdentityService, "carol",
                        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})
                  .has_value());
  // ran shows that the operation is not called when the stored item does not decode as an
  // identity.
  bool ran = false;
  auto result = with_identity("carol", [&](const core::Identity&) { ran = true; });
  EXPECT_EQ(result, std::unexpected(std::string(kIdentityMissing)));
  EXPECT_FALSE(ran);
}

TEST_F(CachesTest, OperationResultsPassThrough) {
  ASSERT_TRUE(keychain().store("dan", core::Identity::generate()).has_value());
  // An operation that already returns std::expected<int, std::string> keeps that type and its
  // error instead of being nested in another expected.
  std::expected<int, std::string> failing =
      with_identity("dan", [](const core::Identity&) -> std::expected<int, std::string> {
        return std::unexpected("operation failed");
      });
  EXPECT_EQ(failing, std::unexpected(std::string("operation failed")));
  // A void operation gives std::expected<void, std::string>; a plain int result is wrapped and
  // compares equal to 42.
  std::expected<void, std::string> done = with_identity("dan", [](const core::Identity&) {});
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(with_identity("dan", [](const core::Identity&) { return 42; }), 42);
}

TEST_F(CachesTest, TokenIsReadOncePerPersonUntilCleared) {
  ASSERT_TRUE(keychain().store_token("alice", "token-a\n").has_value());
  ASSERT_TRUE(keychain().store_token("bob", "token-b").has_value());

  EXPECT_EQ(cached_token("alice"), std::nullopt);
  EXPECT_EQ(token_for("alice")->view(), "token-a");
  EXPECT_EQ(token_for("alice")->view(), "token-a");
  EXPECT_EQ(store_->reads(), 1);
  EXPECT_EQ(cached_token("alice")->view(), "token-a");

  // A failed read for another person keeps the cached pair.
  auto missing = token_for("nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kTokenMissing);
  EXPECT_EQ(cached_token("alice")->view(), "token-a");

  EXPECT_EQ(token_for("bob")->view(), "token-b");
  EXPECT_EQ(cached_token("alice"), std::nullopt);
  // Three reads so far: alice once, the failed read for nobody, then bob, whose read replaced
  // alice's pair.
  EXPECT_EQ(store_->reads(), 3);

  cache_token("erin", core::SecretString("token-e"));
  EXPECT_EQ(token_for("erin")->view(), "token-e");
  // cache_token filled the slot, so erin's token comes back without any read.
  EXPECT_EQ(store_->reads(), 3);

  clear_caches();
  EXPECT_EQ(cached_token("erin"), std::nullopt);
  EXPECT_EQ(token_for("bob")->view(), "token-b");
  EXPECT_EQ(store_->reads(), 4);
}

// An operation that dies by an exception leaves the identity lock unusable for good; the
// process is forked so the poisoned lock does not leak into other tests.
TEST_F(CachesTest, ALockWhoseHolderDiedIsUnusable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes 2 to 6 tell which step in the child failed; only 0 passes.
  EXPECT_EXIT(
      {
        core::Identity frank = core::Identity::generate();
        if (!keychain().store("frank", frank).has_value()) std::exit(2);
        if (!keychain().store_token("frank", "t").has_value()) std::exit(3);
        try {
          (void)with_identity(
              "frank", [](const core::Identity&) -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
        }
        if (lookup("frank") != std::unexpected(std::string(kLockError))) std::exit(4);
        clear_caches();  // passes the unusable lock over
        if (lookup("frank") != std::unexpected(std::string(kLockError))) std::exit(5);
        // The token cache has its own lock and still works.
        auto token = token_for("frank");
        std::exit(token && token->view() == "t" ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lockwell::commands
