// add_member and remove_member against a real relay and the real keyring, with one, two and
// three people. The owner re-adding themselves (which the relay accepts as a re-encryption
// without a membership change) drives the single-person cases.
#include <gtest/gtest.h>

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

// Adds two helpers for projects that already hold values.
class MembershipRelayTest : public testing::RelayAccountTest {
 protected:
  // A project of me with three values.
  std::string project_with_values() {
    auto created = create_project("Team project");
    EXPECT_TRUE(created.has_value());
    const std::string id = (*created)["project"]["id"];
    for (const char* name : {"A", "B", "C"}) {
      EXPECT_TRUE(set_key(id, name, core::SecretString(std::string("value of ") + name)));
    }
    return id;
  }
  // encryption_version is serialised with dump, so tests compare it as text whatever its JSON
  // type. A re-encryption is expected to change it.
  std::string version(const std::string& id) {
    return (*project_detail(id))["encryption_version"].dump();
  }
};

TEST_F(MembershipRelayTest, TeamOfThreeSharesAndLosesAccessThroughReencryption) {
  const TestPerson& owner = person("owner");
  const TestPerson& mate = person("mate");
  const TestPerson& third = person("third");
  // This identity is never put on the project. It checks that a ciphertext opens for members only.
  const core::Identity stranger = core::Identity::generate();
  act_as(owner);
  auto created = create_project("Shared");
  ASSERT_TRUE(created.has_value());
  const std::string id = (*created)["project"]["id"];
  const std::string team = (*created)["project"]["team_id"];
  for (const char* name : {"A", "B", "C"}) {
    ASSERT_TRUE(set_key(id, name, core::SecretString(std::string("value of ") + name)));
  }
  // Each person first joins the owner's team, because the relay finds only people who share a team
  // with the caller. Each add_member then re-encrypts A, B and C for the grown member list.
  for (const TestPerson* p : {&mate, &third}) {
    bring_into_team(owner, team, *p);
    auto added = dispatch("add_member", {{"projectId", id}, {"email", p->email}});
    ASSERT_TRUE(added.has_value()) << added.error();
  }
  // After both adds, every stored value must open for all three people and for nobody else.
  for (const auto& stored : stored_keys(owner, id)) {
    const std::string want = "value of " + stored["name"].get<std::string>();
    for (const TestPerson* p : {&owner, &mate, &third}) {
      EXPECT_EQ(age_decrypt(stored["ciphertext"], p->identity), want) << p->email;
    }
    EXPECT_EQ(age_decrypt(stored["ciphertext"], stranger), std::nullopt);
  }

  // A value the teammate was never given: encrypted to the owner (and, to name as many
  // recipients as the project has members, to strangers).
  const std::vector<core::Recipient> not_mate = [&] {
    // Three recipients are used, the owner plus two strangers, so the count matches the project's
    // three members. The mate is deliberately not among them.
    std::vector<core::Recipient> r{owner.identity.recipient(), stranger.recipient(),
                                   core::Identity::generate().recipient()};
    std::sort(r.begin(), r.end());
    return r;
  }();
  const std::string secret = "owner only";
  auto sealed = core::encrypt_to_b64(
      std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), not_mate);
  // put_ciphertext stores this ciphertext as given, skipping the app's own encryption.
  ASSERT_TRUE(put_ciphertext(owner, id, "OWNER_ONLY", *sealed));

  act_as(mate);
  const ordered_json seen = *project_detail(id);
  // There are four keys: A, B, C and OWNER_ONLY. The unreadable one is still listed, with readable
  // false and a null value, and it does not fail the whole detail.
  ASSERT_EQ(seen["keys"].size(), 4u);
  for (const auto& e : seen["keys"]) {
    if (e["name"] == "OWNER_ONLY") {
      EXPECT_EQ(e["readable"], false);
      EXPECT_TRUE(e["value"].is_null());
    } else {
      EXPECT_EQ(e["value"], "value of " + e["name"].get<std::string>());
    }
  }
  // The teammate cannot re-encrypt what they cannot read, and is not the owner anyway.
  EXPECT_EQ(remove_member(id, third.id).error(),
            "You can't read \"OWNER_ONLY\", so you can't re-encrypt it for the new member list. "
            "Ask someone who currently has access to make this change.");

  act_as(owner);
  // The owner can read all four values, so removing the mate re-encrypts each of them, OWNER_ONLY
  // included, to the owner and third only. The strangers who were named on OWNER_ONLY lose it too.
  auto removed = dispatch("remove_member", {{"projectId", id}, {"personId", mate.id}});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  const ordered_json after = stored_keys(owner, id);
  ASSERT_EQ(after.size(), 4u);
  for (const auto& stored : after) {
    EXPECT_TRUE(age_decrypt(stored["ciphertext"], owner.identity).has_value());
    EXPECT_TRUE(age_decrypt(stored["ciphertext"], third.identity).has_value());
    EXPECT_EQ(age_decrypt(stored["ciphertext"], mate.identity), std::nullopt) << stored["name"];
    EXPECT_EQ(age_decrypt(stored["ciphertext"], stranger), std::nullopt) << stored["name"];
  }

  // Only the owner adds people; a member may only re-encrypt for one who is on the project.
  act_as(third);
  // third can now read every value, yet is still refused for not being the owner.
  auto not_owner = add_member(id, mate.email);
  ASSERT_FALSE(not_owner.has_value());
  EXPECT_EQ(not_owner.error(), "Only the project owner can change who is on a project.");
}

TEST_F(MembershipRelayTest, ReencryptionReplacesEveryStoredValueForTheMemberSet) {
  const TestPerson& me = person("owner");
  const std::string id = project_with_values();
  const ordered_json before = stored_keys(me, id);
  const std::string old_version = version(id);

  // The owner re-adds themselves, with spaces around the address. The address is trimmed, and the
  // relay takes this as a re-encryption without any change in membership.
  auto added = dispatch("add_member", {{"projectId", id}, {"email", "  " + me.email + " "}});
  ASSERT_TRUE(added.has_value()) << added.error();

  const ordered_json after = stored_keys(me, id);
  ASSERT_EQ(after.size(), 3u);
  const core::Identity stranger = core::Identity::generate();
  // Values are paired by position, which assumes stored_keys returns them in the same order both
  // times; the name is read from after.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_NE(after[i]["ciphertext"], before[i]["ciphertext"]);
    const std::string name = after[i]["name"];
    EXPECT_EQ(age_decrypt(after[i]["ciphertext"], me.identity), "value of " + name);
    EXPECT_EQ(age_decrypt(after[i]["ciphertext"], stranger), std::nullopt);
  }
  // Every value got a fresh ciphertext, and the project's encryption_version moved on as well.
  EXPECT_NE(version(id), old_version);
}

TEST_F(MembershipRelayTest, StaleChangeIsRefusedAndChangesNothing) {
  const TestPerson& me = person("owner");
  const std::string id = project_with_values();
  auto account = open_account();
  ASSERT_TRUE(account.has_value());

  // prepare_add_member builds the change from the project as it stands now but does not send it.
  auto stale_add = prepare_add_member(*account, id, me.email);
  ASSERT_TRUE(stale_add.has_value()) << stale_add.error();
  ASSERT_TRUE(add_member(id, me.email).has_value());  // someone else's change lands first
  const ordered_json settled = stored_keys(me, id);
  const std::string settled_version = version(id);

  // The prepared change was built before the landed change, so the relay refuses it. Stored values
  // and version stay exactly as the landed change left them.
  auto refused = send_change(*account, *stale_add);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Someone else changed this project while you were re-encrypting. Nothing was "
            "changed - try again.");
  EXPECT_EQ(stored_keys(me, id), settled);
  EXPECT_EQ(version(id), settled_version);
}

TEST_F(MembershipRelayTest, OneUnreadableValueStopsTheWholeChange) {
  const TestPerson& me = person("owner");
  const std::string id = project_with_values();
  const core::Identity stranger = core::Identity::generate();
  // A single recipient, matching the project's one member, so the relay accepts the upload even
  // though the owner cannot open it.
  const std::vector<core::Recipient> to{stranger.recipient()};
  const std::string text = "not yours";
  auto foreign = core::encrypt_to_b64(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to);
  ASSERT_TRUE(put_ciphertext(me, id, "SEALED", *foreign));
  const ordered_json before = stored_keys(me, id);

  // One value the owner cannot read makes the whole change fail, and no value is rewritten.
  auto added = add_member(id, me.email);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(),
            "You can't read \"SEALED\", so you can't re-encrypt it for the new member list. Ask "
            "someone who currently has access to make this change.");
  EXPECT_EQ(stored_keys(me, id), before);
}

TEST_F(MembershipRelayTest, RefusalsBeforeAnyChange) {
  const TestPerson& me = person("owner");
  const TestPerson& outsider = person("outsider");
  act_as(me);
  const std::string id = project_with_values();
  const ordered_json before = stored_keys(me, id);

  struct Case {
    const char* what;
    CommandResult answer;
    std::string error;
  };
  // Each answer is computed as the vector is built, in order. The last case calls act_as_nobody
  // inside a comma expression before add_member, so it must stay last; otherwise the cases after
  // it would run with no configuration.
  const std::vector<Case> cases = {
      {"unknown email, trimmed, plus sign kept", add_member(id, "  new+test@Example.com "),
       "Nobody has registered with new+test@Example.com. They need to set up lockwell first."},
      {"the last member", remove_member(id, me.id), "A project must keep at least one member."},
      // The relay finds only people who share a team with the caller.
      {"registered, shares no team", add_member(id, outsider.email),
       "Nobody has registered with " + outsider.email + ". They need to set up lockwell first."},
      {"no configuration", (act_as_nobody(), add_member(id, me.email)),
       "Not set up on this Mac yet."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.answer.has_value()) << c.what;
    EXPECT_EQ(c.answer.error(), c.error) << c.what;
  }
  // Restores the owner's configuration, which the last case removed, before reading the stored
  // values.
  act_as(me);
  EXPECT_EQ(stored_keys(me, id), before);
}

TEST_F(MembershipRelayTest, EmptyProjectStillSendsTheChange) {
  const TestPerson& me = person("owner");
  auto created = create_project("Empty");
  const std::string id = (*created)["project"]["id"];
  auto account = open_account();
  auto change = prepare_add_member(*account, id, me.email);
  ASSERT_TRUE(change.has_value()) << change.error();
  // Even with no values, the body carries keys as an empty object and the person to add.
  // send_change succeeds with it.
  EXPECT_EQ(change->body["keys"], nlohmann::json::object());
  EXPECT_EQ(change->body["person_id"], me.id);
  EXPECT_TRUE(send_change(*account, *change).has_value());

  // Without the private key the change is not even prepared.
  clear_caches();
  // Caches are cleared before the owner's identity is deleted from the keyring. The next
  // add_member then fails at preparation, even though this empty project has nothing to decrypt.
  ASSERT_TRUE(keychain().delete_identity(me.id).has_value());
  EXPECT_EQ(add_member(id, me.email).error(),
            "Your private key is not in this Mac's Keychain. There is no recovery path by design "
            "- ask a project member to re-invite you.");
}

}  // namespace
}  // namespace lockwell::commands
