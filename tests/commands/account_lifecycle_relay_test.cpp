// Key rotation and account deletion against a real relay, the real keyring and Debian's age,
// with several people (each one a LOCKWELL_HOME of their own; keyring items by person id).
#include <gtest/gtest.h>

#include "app/commands/account_lifecycle.h"
#include "app/commands/dispatcher.h"
#include "app/commands/membership.h"
#include "app/commands/projects.h"
#include "app/commands/teams.h"
#include "core/age.h"
#include "tests/support/relay_account_fixture.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using testing::TestPerson;

// Fixture built on RelayAccountTest, which supplies person(), act_as(), people_, keychain(),
// stored_keys() and client_of(). The helpers here set up shared projects and check one person's
// keyring items and configuration file.
class AccountLifecycleRelayTest : public testing::RelayAccountTest {
 protected:
  // A project of the current person holding the given values, shared with every teammate
  // (each first joins the owner's team).
  std::string shared_project(const TestPerson& owner, const std::vector<const TestPerson*>& mates,
                             const std::vector<std::string>& names) {
    // The owner must be the current person here, because the owner's account creates the project
    // and the teammates are added from it.
    act_as(owner);
    // The name's number is the count of people known so far. Several calls made with the same
    // people therefore produce the same name.
    auto created = create_project("Shared " + std::to_string(people_.size()));
    EXPECT_TRUE(created.has_value());
    const std::string id = (*created)["project"]["id"];
    // The first team the owner lists is used as the team the teammates join. The owner's listing
    // must hold at least one team, since it is indexed at [0].
    const std::string team = (*list_teams())["teams"][0]["id"];
    for (const TestPerson* mate : mates) {
      bring_into_team(owner, team, *mate);
      // Each mate is added by email only after joining the team. A failed add prints the relay's
      // error beside the expectation.
      auto added = add_member(id, mate->email);
      EXPECT_TRUE(added.has_value()) << added.error();
    }
    for (const std::string& name : names) {
      // Every stored value is "value of " plus its name. The tests later compare decrypted
      // ciphertexts against exactly this text.
      EXPECT_TRUE(set_key(id, name, core::SecretString("value of " + name)).has_value());
    }
    return id;
  }
  // name -> readable, as project_detail shows it to the current person.
  std::map<std::string, bool> readable(const std::string& project_id) {
    // A std::map keeps names sorted, so comparisons with an expected map do not depend on the
    // order in which the relay lists keys.
    std::map<std::string, bool> out;
    auto detail = project_detail(project_id);
    EXPECT_TRUE(detail.has_value()) << detail.error();
    // If project_detail fails, the expectation above records the failure and an empty map is
    // returned.
    if (detail) {
      for (const auto& key : (*detail)["keys"]) out[key["name"]] = key["readable"].get<bool>();
    }
    return out;
  }
  static bool keychain_has_identity(const TestPerson& p) {
    // Each check goes by person id, so it sees only that person's keyring items.
    return keychain().load(p.id).has_value();
  }
  static bool keychain_has_token(const TestPerson& p) {
    return keychain().load_token(p.id).has_value();
  }
  static bool has_config(const TestPerson& p) {
    // Only the configuration file inside the person's own LOCKWELL_HOME is checked.
    return std::filesystem::exists(p.home / "config.json");
  }
};

TEST_F(AccountLifecycleRelayTest, RotationLocksOldValuesUntilATeammateReaddsTheUser) {
  const TestPerson& me = person("me");
  const TestPerson& owner = person("owner");
  // "me" joins the owner's project, which holds two values sealed to me's current key.
  const std::string id = shared_project(owner, {&me}, {"DB_URL", "API_KEY"});

  act_as(me);
  EXPECT_EQ(readable(id), (std::map<std::string, bool>{{"API_KEY", true}, {"DB_URL", true}}));
  // The rotation goes through the dispatcher with an empty argument object, as a caller outside
  // the tests would send it.
  auto rotated = dispatch("reset_account", nlohmann::json::object());
  ASSERT_TRUE(rotated.has_value()) << rotated.error();
  EXPECT_TRUE((*rotated)["fingerprint"].is_string());
  // Exactly one project, the shared one, is reported: its values were sealed to the key that was
  // just replaced.
  ASSERT_EQ((*rotated)["projects_awaiting_reencryption"].size(), 1u);
  EXPECT_EQ((*rotated)["projects_awaiting_reencryption"][0]["name"],
            (*project_detail(id))["project"]["name"]);

  // The new key is in the keyring and config.json, and it is what the relay lists.
  auto new_identity = keychain().load(me.id);
  ASSERT_TRUE(new_identity.has_value());
  const std::string new_key = new_identity->recipient().as_str();
  // The fixture's public_key() still holds the key from before the rotation, so the two must
  // differ.
  EXPECT_NE(new_key, me.public_key());
  EXPECT_EQ(config::load()->public_key, new_key);
  auto detail = project_detail(id);
  ASSERT_TRUE(detail.has_value()) << detail.error();
  bool listed = false;
  // listed becomes true if any member entry carries the new key.
  for (const auto& m : (*detail)["members"]) listed |= m["public_key"] == new_key;
  EXPECT_TRUE(listed);
  // After the rotation both values are reported unreadable, because they are still sealed to the
  // old key only.
  EXPECT_EQ(readable(id), (std::map<std::string, bool>{{"API_KEY", false}, {"DB_URL", false}}));
  for (const auto& item : stored_keys(me, id)) {
    // Each stored ciphertext must fail to open with the new identity, which age_decrypt shows as
    // std::nullopt.
    EXPECT_EQ(age_decrypt(item["ciphertext"], *new_identity), std::nullopt);
  }

  // The owner re-adds the user: the values open again with the new key.
  act_as(owner);
  // When the owner adds me again, the values are sealed to the key the relay now lists for me.
  auto readded = add_member(id, me.email);
  ASSERT_TRUE(readded.has_value()) << readded.error();
  act_as(me);
  EXPECT_EQ(readable(id), (std::map<std::string, bool>{{"API_KEY", true}, {"DB_URL", true}}));
  for (const auto& item : stored_keys(me, id)) {
    // Each ciphertext now opens with the new identity and gives back the text shared_project
    // stored.
    EXPECT_EQ(age_decrypt(item["ciphertext"], *new_identity),
              "value of " + item["name"].get<std::string>());
  }
}

TEST_F(AccountLifecycleRelayTest, RefusedRotationLeavesKeyringAndConfigurationUntouched) {
  const TestPerson& me = person("me");
  // This text is taken before the rotation attempt so the test can check that the refusal rewrites
  // nothing.
  const std::string config_before = config::to_text(*config::load());
  // The stored token is replaced by a 43-character token the relay never issued. clear_caches
  // makes the next command read it from the keyring instead of a cached copy.
  ASSERT_TRUE(keychain().store_token(me.id, std::string(43, 'B')).has_value());
  clear_caches();

  auto refused = reset_account();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "This relay doesn't recognise your account.\n\nIt was probably restarted with empty "
            "storage. Your key is still safe in your Keychain, but you'll need to register again.");
  // The identity in the keyring is still the original key.
  EXPECT_EQ(keychain().load(me.id)->recipient().as_str(), me.public_key());
  EXPECT_EQ(config::to_text(*config::load()), config_before);

  // With no current person, rotation and deletion both fail with the same not-set-up message.
  act_as_nobody();
  EXPECT_EQ(reset_account().error(), "Not set up on this Mac yet.");
  EXPECT_EQ(delete_account().error(), "Not set up on this Mac yet.");
}

// The preview tells what the deletion would do, and changes nothing.
TEST_F(AccountLifecycleRelayTest, DeletionPreviewChangesNothing) {
  const TestPerson& owner = person("owner");
  const TestPerson& me = person("me");
  // theirs is owned by "owner" and has me as a member.
  const std::string theirs = shared_project(owner, {&me}, {"A"});
  act_as(me);
  auto own = create_project("Mine alone");
  ASSERT_TRUE(own.has_value());
  const std::string own_id = (*own)["project"]["id"];

  // Only the preview is asked for. The checks that follow show the account and its projects
  // unchanged.
  auto preview = dispatch("account_deletion_preview", nlohmann::json::object());
  ASSERT_TRUE(preview.has_value()) << preview.error();
  // Only the project me owns alone is to be deleted.
  EXPECT_EQ((*preview)["deleted_projects"],
            ordered_json::array({{{"id", own_id}, {"name", "Mine alone"}}}));
  EXPECT_EQ((*preview)["deleted_teams"].size(), 1u);
  // In this setup no project blocks the deletion and no team is handed over to anyone.
  EXPECT_EQ((*preview)["blocking_projects"], ordered_json::array());
  EXPECT_EQ((*preview)["transferred_teams"], ordered_json::array());
  ASSERT_EQ((*preview)["reencryption_projects"].size(), 1u);
  // The shared project is listed for re-encryption without me, together with the integer version
  // it is expected to have.
  EXPECT_EQ((*preview)["reencryption_projects"][0]["id"], theirs);
  EXPECT_TRUE((*preview)["reencryption_projects"][0]["expected_version"].is_number_integer());
  // An empty map means project_detail still succeeds for the project that would be deleted, and
  // that project holds no keys.
  EXPECT_EQ(readable(own_id), (std::map<std::string, bool>{}));
  // The relay still accepts me's token after the preview.
  EXPECT_TRUE(client_of(me).get("/teams").has_value());

  act_as_nobody();
  EXPECT_EQ(account_deletion_preview().error(), "Not set up on this Mac yet.");
}

TEST_F(AccountLifecycleRelayTest, UserWhoSharesNothingIsDeletedAndEverythingLocalRemoved) {
  // "other" is created first so that the test can show afterwards that only me's items were
  // removed.
  const TestPerson& other = person("other");
  const TestPerson& me = person("me");
  auto own = create_project("Mine alone");
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(set_key((*own)["project"]["id"].get<std::string>(), "K", core::SecretString("v"))
                  .has_value());

  // Deletion goes through the dispatcher. Its answer lists what was removed.
  auto deleted = dispatch("delete_account", nlohmann::json::object());
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["deleted_teams"].size(), 1u);
  ASSERT_EQ((*deleted)["deleted_projects"].size(), 1u);
  EXPECT_EQ((*deleted)["deleted_projects"][0]["name"], "Mine alone");

  // The relay now rejects me's old token as unauthorized.
  EXPECT_EQ(client_of(me).get("/teams").error().code, "unauthorized");
  EXPECT_FALSE(keychain_has_identity(me));
  EXPECT_FALSE(keychain_has_token(me));
  EXPECT_FALSE(has_config(me));
  // The default of true in value() means a missing "ready" field would also fail the check.
  EXPECT_EQ(dispatch("status", nullptr)->value("ready", true), false);
  // Someone else's pieces stay.
  EXPECT_TRUE(keychain_has_identity(other));
  EXPECT_TRUE(has_config(other));
}

TEST_F(AccountLifecycleRelayTest, MemberOfTeammatesProjectsIsReencryptedOutFirst) {
  const TestPerson& leaver = person("leaver");
  const TestPerson& stays = person("stays");
  const TestPerson& owner = person("owner");
  // Three projects: one shared with leaver and stays, one with leaver only, and one with leaver
  // but no values.
  const std::string one = shared_project(owner, {&leaver, &stays}, {"A", "B"});
  const std::string two = shared_project(owner, {&leaver}, {"C"});
  const std::string bare = shared_project(owner, {&leaver}, {});
  act_as(leaver);
  // A key rotation interrupted before the relay answered left its new key behind.
  ASSERT_TRUE(keychain().store_pending(leaver.id, core::Identity::generate()));
  // The two projects that hold values have their versions joined as text, so one comparison later
  // covers both.
  const std::string old_versions = (*project_detail(one))["encryption_version"].dump() +
                                   (*project_detail(two))["encryption_version"].dump();

  auto deleted = delete_account();
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_FALSE(keychain_has_identity(leaver));
  EXPECT_FALSE(keychain_has_token(leaver));
  // The pending lookup itself succeeds but holds no identity.
  auto pending = keychain().load_pending(leaver.id);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value());
  EXPECT_FALSE(has_config(leaver));

  act_as(owner);
  // The joined text differs, so at least one of the two projects was re-encrypted.
  EXPECT_NE((*project_detail(one))["encryption_version"].dump() +
                (*project_detail(two))["encryption_version"].dump(),
            old_versions);
  // Leaver is gone from every project, including bare, which holds no values. One keeps owner and
  // stays; two and bare keep only owner.
  EXPECT_EQ((*project_detail(one))["members"].size(), 2u);
  EXPECT_EQ((*project_detail(two))["members"].size(), 1u);
  EXPECT_EQ((*project_detail(bare))["members"].size(), 1u);
  EXPECT_EQ(readable(one), (std::map<std::string, bool>{{"A", true}, {"B", true}}));
  EXPECT_EQ(readable(two), (std::map<std::string, bool>{{"C", true}}));
  for (const std::string& id : {one, two}) {
    for (const auto& item : stored_keys(owner, id)) {
      const std::string name = item["name"];
      EXPECT_EQ(age_decrypt(item["ciphertext"], owner.identity), "value of " + name);
      // Every re-encrypted value opens with the owner's identity and no longer with the leaver's.
      EXPECT_EQ(age_decrypt(item["ciphertext"], leaver.identity), std::nullopt) << name;
    }
  }
  act_as(stays);
  // Stays can still read both values of the first project.
  EXPECT_EQ(readable(one), (std::map<std::string, bool>{{"A", true}, {"B", true}}));
}

// A value the user cannot open no longer stops the deletion: leaving_relay_test.cpp.

TEST_F(AccountLifecycleRelayTest, CleanUpRunsToItsEndWhenTheTokenItemIsAlreadyGone) {
  const TestPerson& me = person("me");
  // list_teams puts the token in the in-memory cache, so the deletion can still reach the relay
  // after the keyring item is gone.
  ASSERT_TRUE(list_teams().has_value());  // the token is now cached
  ASSERT_TRUE(keychain().delete_token(me.id).has_value());

  // Deletion must succeed even though deleting the token item finds nothing.
  auto deleted = delete_account();
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["deleted_teams"].size(), 1u);
  EXPECT_FALSE(keychain_has_identity(me));
  EXPECT_FALSE(has_config(me));
  EXPECT_EQ(client_of(me).get("/teams").error().code, "unauthorized");
  // Once the cleanup is finished, commands report that nothing is set up.
  EXPECT_EQ(list_teams().error(), "Not set up on this Mac yet.");
}

}  // namespace
}  // namespace lockwell::commands
