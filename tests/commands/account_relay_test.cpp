// setup and reset against a real lockwell-relay and the real keyring (Secret Service): run
// inside a test session (scripts/with-test-session).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "app/commands/account.h"
#include "app/commands/caches.h"
#include "app/commands/keychain_access.h"
#include "app/config/config.h"
#include "app/relay/relay.h"
#include "core/keychain/keychain.h"
#include "tests/support/relay_process.h"
#include "tests/support/temp_folder.h"

namespace lockwell::commands {
namespace {

namespace fs = std::filesystem;

// Each test gets its own relay process and a temporary LOCKWELL_HOME. Keyring items live outside
// that folder, so people_ records every person id for TearDown to remove.
class AccountRelayTest : public ::testing::Test {
 protected:
  // LOCKWELL_RELAY is unset so each test's relay comes only from the arguments passed to setup.
  // Caches are cleared so nothing from an earlier test is reused.
  void SetUp() override {
    ::setenv("LOCKWELL_HOME", home_.c_str(), 1);
    ::unsetenv("LOCKWELL_RELAY");
    clear_caches();
  }
  void TearDown() override {
    // The results are ignored because a test may already have removed these items.
    for (const std::string& id : people_) {
      (void)keychain().delete_identity(id);
      (void)keychain().delete_token(id);
    }
    clear_caches();
    ::unsetenv("LOCKWELL_HOME");
  }

  // setup, remembering the person for cleanup.
  std::expected<Status, std::string> set_up(std::string_view email, std::string_view relay) {
    auto result = setup(email, relay);
    // Only a successful setup that returned a person id is recorded.
    if (result && result->person_id) people_.insert(*result->person_id);
    return result;
  }

  static bool has_identity(const std::string& id) { return keychain().load(id).has_value(); }
  static bool has_token(const std::string& id) { return keychain().load_token(id).has_value(); }

  test::RelayProcess relay_;
  test::TempFolder folder_{"setup"};
  // home_ is built from folder_, so folder_ must stay declared before it.
  const fs::path home_ = folder_.path();
  std::set<std::string> people_;
};

TEST_F(AccountRelayTest, SetupFingerprintReset) {
  // An earlier configuration's update_manifest survives a new setup.
  std::ofstream(config::config_path())
      << R"({"person_id":"old","email":"old@x.io","update_manifest":"https://u.test/m.json"})";

  // Both the email and the relay URL have extra characters around them. The checks below show the
  // URL's trailing slashes and the email's blanks removed, with the email's letter case kept.
  auto status = set_up("  Ann.Lee@Example.org \n", relay_.base_url() + "//");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->relay_url, relay_.base_url());
  ASSERT_TRUE(status->person_id && status->public_key);
  const std::string id = *status->person_id;

  const auto config = config::load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->email, "Ann.Lee@Example.org");
  EXPECT_EQ(config->relay_url, relay_.base_url());
  // The token is kept in the keyring, not in config.json.
  EXPECT_EQ(config->token, std::nullopt);
  EXPECT_EQ(config->update_manifest, "https://u.test/m.json");
  // Key and token are in the keyring: the key is the configured one, the token works.
  auto identity = keychain().load(id);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->recipient().as_str(), *status->public_key);
  auto token = keychain().load_token(id);
  ASSERT_TRUE(token);
  // The token from the keyring is accepted by the relay for /projects.
  EXPECT_TRUE(relay_client::Relay(relay_.base_url(), std::move(*token)).get("/projects"));

  auto shown = my_fingerprint();
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, fingerprint(*status->public_key));
  // A fingerprint is four groups of four upper-case hexadecimal digits joined by hyphens.
  EXPECT_TRUE(std::regex_match(*shown, std::regex("[0-9A-F]{4}(-[0-9A-F]{4}){3}")));

  auto outcome = reset();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->warning, std::nullopt);
  // After the reset, the reported status is the same as a fresh status() call.
  EXPECT_EQ(outcome->status, commands::status());
  EXPECT_FALSE(has_identity(id));
  EXPECT_FALSE(has_token(id));
  EXPECT_FALSE(fs::exists(config::config_path()));
  EXPECT_EQ(my_fingerprint().error(), "Not set up on this Mac yet.");
  // The relay let the account go: the address is free again.
  EXPECT_TRUE(relay_client::register_person(relay_.base_url(), "ann.lee@example.org",
                                            core::Identity::generate().recipient().as_str()));
}

TEST_F(AccountRelayTest, SetupAgainAnswersWithoutTheRelay) {
  auto first = set_up("bo@example.org", relay_.base_url());
  ASSERT_TRUE(first) << first.error();
  // The configuration text is captured right after the first setup, for a byte-by-byte comparison.
  const std::string config_text = [] {
    std::ifstream in(config::config_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  ASSERT_EQ(relay_.stop(), 0);
  // With the relay stopped, setting up again with the same address in a different case and a
  // trailing slash still succeeds. It returns the same status and leaves config.json unchanged.
  auto again = set_up("BO@Example.ORG", first->relay_url + "/");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  std::ifstream in(config::config_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), config_text);
}

TEST_F(AccountRelayTest, AnotherRelayRegistersAgain) {
  auto first = set_up("cy@example.org", relay_.base_url());
  ASSERT_TRUE(first) << first.error();
  test::RelayProcess other;
  // A relay at a different URL leads to a new registration with a new key, and the configuration
  // follows the new person id.
  auto second = set_up("cy@example.org", other.base_url());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->relay_url, other.base_url());
  EXPECT_NE(second->public_key, first->public_key);
  EXPECT_TRUE(has_identity(*second->person_id));
  EXPECT_EQ(config::load()->person_id, second->person_id);
}

TEST_F(AccountRelayTest, TakenEmailLeavesNothingBehind) {
  // The address is taken first through a direct registration with an unrelated key.
  auto earlier = relay_client::register_person(relay_.base_url(), "di@example.org",
                                               core::Identity::generate().recipient().as_str());
  ASSERT_TRUE(earlier) << earlier.error().message;

  auto result = set_up(" di@example.org", relay_.base_url() + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "di@example.org is already registered on " + relay_.base_url() +
                ", and this Mac has no key for it. An account cannot be recovered - only its "
                "private key opens it. Use a different email, or clear that registration on "
                "the relay.");
  // The failed setup writes no configuration file.
  EXPECT_FALSE(fs::exists(config::config_path()));
  // Nothing under the relay's id for that email, nor under any name setup had at hand.
  for (const std::string& account :
       {earlier->person.id, std::string("di@example.org"), std::string()}) {
    EXPECT_FALSE(has_identity(account)) << account;
    EXPECT_FALSE(has_token(account)) << account;
  }
}

TEST_F(AccountRelayTest, ResetWithTheRelayStoppedStillRemovesEverything) {
  auto status = set_up("ed@example.org", relay_.base_url());
  ASSERT_TRUE(status) << status.error();
  // A key rotation interrupted before the relay answered left its new key behind.
  ASSERT_TRUE(keychain().store_pending(*status->person_id, core::Identity::generate()));
  ASSERT_EQ(relay_.stop(), 0);

  auto outcome = reset();
  ASSERT_TRUE(outcome) << outcome.error();
  // Even without the relay, the reset reports no warning and removes the identity, the token, the
  // pending key and config.json.
  EXPECT_EQ(outcome->warning, std::nullopt);
  EXPECT_FALSE(outcome->status.ready);
  EXPECT_FALSE(has_identity(*status->person_id));
  EXPECT_FALSE(has_token(*status->person_id));
  auto pending = keychain().load_pending(*status->person_id);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value());
  EXPECT_FALSE(fs::exists(config::config_path()));
}

TEST_F(AccountRelayTest, ResetWithTheKeyAlreadyGoneWarnsOnce) {
  auto status = set_up("fi@example.org", relay_.base_url());
  ASSERT_TRUE(status) << status.error();
  const std::string id = *status->person_id;
  // The token stays, so the relay really releases the account.
  ASSERT_TRUE(keychain().delete_identity(id));

  auto outcome = reset();
  ASSERT_TRUE(outcome) << outcome.error();
  // The warning includes the keyring's own error message and a secret-tool command that names the
  // person id as the account.
  EXPECT_EQ(outcome->warning,
            "Your account was released, but this Mac's key could not be removed from the "
            "Keychain (keychain: The specified item could not be found in the keychain.). It no "
            "longer opens anything. Remove it with:\n\n  secret-tool clear service "
            "dev.lockwell.identity account " +
                id);
  EXPECT_FALSE(outcome->status.ready);
  EXPECT_FALSE(fs::exists(config::config_path()));
}

}  // namespace
}  // namespace lockwell::commands
