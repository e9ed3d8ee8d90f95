// Key rotation whose reply is lost after the relay committed it, against a real relay behind a
// proxy that drops that one reply, and the real keyring: the new private key must survive, and
// the next command (or a retry) must make it this Mac's key.
#include <gtest/gtest.h>

#include "app/commands/account_lifecycle.h"
#include "app/commands/dispatcher.h"
#include "app/commands/key_rotation.h"
#include "app/commands/membership.h"
#include "app/commands/projects.h"
#include "tests/support/relay_account_fixture.h"
#include "tests/support/reply_dropping_proxy.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using testing::TestPerson;

class KeyRotationRelayTest : public testing::RelayAccountTest {
 protected:
  void TearDown() override {
    for (const TestPerson& p : people_) (void)keychain().delete_pending(p.id);
    RelayAccountTest::TearDown();
  }
  // Points p's config.json at the proxy.
  void through(const TestPerson& p, const test::ReplyDroppingProxy& proxy) {
    act_as(p);
    config::Config config = *config::load();
    config.relay_url = proxy.base_url();
    ASSERT_TRUE(config::save(config).has_value());
    clear_caches();
  }
  static int relay_port(const std::string& base_url) {
    return std::stoi(base_url.substr(base_url.rfind(':') + 1));
  }
  // The public key the relay holds for p, read past the proxy.
  std::string relay_key(const TestPerson& p) {
    auto me = client_of(p).get("/people/me");
    EXPECT_TRUE(me.has_value());
    return me ? (*me)["person"]["public_key"].get<std::string>() : std::string();
  }
  static std::optional<std::string> pending_key(const TestPerson& p) {
    auto pending = keychain().load_pending(p.id);
    if (!pending || !pending->has_value()) return std::nullopt;
    return (*pending)->recipient().as_str();
  }
};

// The reply to the rotation is dropped after the relay stored the new public key. Then either
// the next ordinary command or a second rotation finishes the change with the kept key, and
// values written afterwards open with it.
TEST_F(KeyRotationRelayTest, LostReplyKeepsTheNewKeyUntilTheRelayConfirmsIt) {
  for (const bool retry : {false, true}) {
    const std::string what = retry ? "retried rotation" : "next command";
    test::ReplyDroppingProxy proxy(relay_port(base_url()));
    const TestPerson& me = person("rotator");
    auto created = create_project("Mine");
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string id = (*created)["project"]["id"];
    through(me, proxy);

    proxy.drop_replies_to("POST /people/me/rotate-key ");
    auto lost = reset_account();
    ASSERT_FALSE(lost.has_value()) << what;
    EXPECT_EQ(lost.error(),
              relay_client::unreachable_message(proxy.base_url()) + std::string(kRotationKept))
        << what;
    EXPECT_GE(proxy.dropped(), 1) << what;
    // The relay took the new key; this Mac still works with the old one but keeps the new.
    const std::string taken = relay_key(me);
    ASSERT_NE(taken, me.public_key()) << what;
    EXPECT_EQ(pending_key(me), taken) << what;
    EXPECT_EQ(keychain().load(me.id)->recipient().as_str(), me.public_key()) << what;
    EXPECT_EQ(config::load()->public_key, me.public_key()) << what;

    proxy.stop_dropping();
    if (retry) {
      auto rotated = dispatch("reset_account", nlohmann::json::object());
      ASSERT_TRUE(rotated.has_value()) << what << ": " << rotated.error();
      EXPECT_TRUE((*rotated)["fingerprint"].is_string()) << what;
    } else {
      ASSERT_TRUE(list_projects().has_value()) << what;
    }
    EXPECT_EQ(relay_key(me), taken) << what;
    EXPECT_EQ(keychain().load(me.id)->recipient().as_str(), taken) << what;
    EXPECT_EQ(config::load()->public_key, taken) << what;
    EXPECT_EQ(pending_key(me), std::nullopt) << what;

    // Values stored to the key the relay lists open on this Mac.
    ASSERT_TRUE(set_key(id, "AFTER", core::SecretString("new value")).has_value()) << what;
    auto detail = project_detail(id);
    ASSERT_TRUE(detail.has_value()) << detail.error();
    for (const auto& key : (*detail)["keys"]) {
      if (key["name"] == "AFTER") EXPECT_EQ(key["value"], "new value") << what;
    }
  }
}

// A pending item that holds no key (damaged, or written by hand) does not block rotating.
TEST_F(KeyRotationRelayTest, DamagedPendingItemIsReplaced) {
  const TestPerson& me = person("me");
  const std::string command = "printf 'not a key' | secret-tool store --label=x service " +
                              std::string(core::kPendingIdentityService) + " account " + me.id;
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_FALSE(keychain().load_pending(me.id).has_value());
  auto rotated = reset_account();
  ASSERT_TRUE(rotated.has_value()) << rotated.error();
  EXPECT_EQ(pending_key(me), std::nullopt);
  EXPECT_EQ(relay_key(me), config::load()->public_key);
  EXPECT_EQ(keychain().load(me.id)->recipient().as_str(), relay_key(me));
  EXPECT_NE(relay_key(me), me.public_key());
}

// A refusal by the relay itself is certain: the pending key goes, nothing else changes.
TEST_F(KeyRotationRelayTest, RefusedRotationLeavesNoPendingKey) {
  const TestPerson& me = person("me");
  const TestPerson& other = person("other");
  // Sending another person's key is refused with public_key_taken; the pending item is written
  // first, so put that key there as if it had been generated.
  act_as(me);
  ASSERT_TRUE(keychain().store_pending(me.id, other.identity).has_value());
  auto refused = reset_account();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "That public key already belongs to another person.");
  EXPECT_EQ(pending_key(me), std::nullopt);
  EXPECT_EQ(relay_key(me), me.public_key());
  EXPECT_EQ(keychain().load(me.id)->recipient().as_str(), me.public_key());
  EXPECT_EQ(config::load()->public_key, me.public_key());
}

// After the owner rotates, the owner's own values no longer open for them; a member who can
// open every value re-encrypts the project for the owner.
TEST_F(KeyRotationRelayTest, AMemberRestoresTheOwnersAccessAfterTheOwnersRotation) {
  const TestPerson& mate = person("mate");
  const TestPerson& owner = person("owner");
  auto created = create_project("Owned");
  const std::string id = (*created)["project"]["id"];
  bring_into_team(owner, (*created)["project"]["team_id"], mate);
  ASSERT_TRUE(add_member(id, mate.email).has_value());
  ASSERT_TRUE(set_key(id, "DB_URL", core::SecretString("postgres://x")).has_value());

  ASSERT_TRUE(reset_account().has_value());
  EXPECT_EQ((*project_detail(id))["keys"][0]["readable"], false);
  EXPECT_EQ(add_member(id, owner.email).error(),
            "You can't read \"DB_URL\", so you can't re-encrypt it for the new member list. Ask "
            "someone who currently has access to make this change.");

  act_as(mate);
  auto restored = add_member(id, owner.email);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  act_as(owner);
  const ordered_json detail = *project_detail(id);
  EXPECT_EQ(detail["keys"][0]["readable"], true);
  EXPECT_EQ(detail["keys"][0]["value"], "postgres://x");
  EXPECT_EQ(detail["members"].size(), 2u);
}

}  // namespace
}  // namespace lockwell::commands
