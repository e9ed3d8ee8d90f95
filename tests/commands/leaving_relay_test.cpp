// Leaving projects and teams against a real relay, the real keyring and Debian's age. A value
// someone encrypted to others only never keeps a person from leaving: it is carried over as it
// is, and everything else is re-encrypted without the leaver.
#include <gtest/gtest.h>

#include <set>

#include "app/commands/account_lifecycle.h"
#include "app/commands/dispatcher.h"
#include "app/commands/leaving.h"
#include "app/commands/membership.h"
#include "app/commands/projects.h"
#include "app/commands/teams.h"
#include "core/age.h"
#include "tests/support/relay_account_fixture.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using testing::TestPerson;

class LeavingRelayTest : public testing::RelayAccountTest {
 protected:
  // A project of owner's holding "A" and "B", shared with mates (who first join owner's team).
  std::string shared_project(const TestPerson& owner, const std::vector<const TestPerson*>& mates,
                             bool with_values = true) {
    act_as(owner);
    auto created = create_project("Shared " + std::to_string(people_.size()));
    EXPECT_TRUE(created.has_value());
    const std::string id = (*created)["project"]["id"];
    const std::string team = (*created)["project"]["team_id"];
    for (const TestPerson* mate : mates) {
      bring_into_team(owner, team, *mate);
      auto added = add_member(id, mate->email);
      EXPECT_TRUE(added.has_value()) << added.error();
    }
    for (const char* name : {"A", "B"}) {
      if (with_values)
        EXPECT_TRUE(set_key(id, name, core::SecretString(std::string("value of ") + name)));
    }
    return id;
  }
  // Stores "SEALED", encrypted to the given people and enough strangers to name as many
  // recipients as the project has members (the relay checks the count).
  void seal(const TestPerson& writer, const std::string& id,
            const std::vector<const TestPerson*>& readers, std::size_t members) {
    std::vector<core::Recipient> to;
    for (const TestPerson* p : readers) to.push_back(p->identity.recipient());
    while (to.size() < members) to.push_back(core::Identity::generate().recipient());
    std::sort(to.begin(), to.end());
    const std::string secret = "sealed";
    auto sealed = core::encrypt_to_b64(
        std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), to);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(put_ciphertext(writer, id, "SEALED", *sealed));
  }
  static std::string ciphertext_of(const ordered_json& keys, const std::string& name) {
    for (const auto& k : keys) {
      if (k["name"] == name) return k["ciphertext"];
    }
    return {};
  }
};

// The leaver cannot open SEALED (the owner and the third member can). Leaving by each of the
// three ways keeps SEALED byte for byte and re-encrypts the rest for those who stay.
TEST_F(LeavingRelayTest, ValuesTheLeaverCannotOpenAreCarriedOverUnchanged) {
  enum class Way { kLeaveProject, kRemoveSelf, kDeleteAccount };
  const struct {
    const char* what;
    Way way;
  } cases[] = {{"leave_project", Way::kLeaveProject},
               {"remove_member of oneself", Way::kRemoveSelf},
               {"delete_account", Way::kDeleteAccount}};
  for (const auto& c : cases) {
    const TestPerson& leaver = person("leaver");
    const TestPerson& third = person("third");
    const TestPerson& owner = person("owner");
    const std::string id = shared_project(owner, {&leaver, &third});
    seal(owner, id, {&owner, &third}, 3);
    const ordered_json before = stored_keys(owner, id);
    const std::string name = (*project_detail(id))["project"]["name"];

    act_as(leaver);
    CommandResult answer = c.way == Way::kLeaveProject
                               ? dispatch("leave_project", {{"projectId", id}})
                           : c.way == Way::kRemoveSelf ? remove_member(id, leaver.id)
                                                       : delete_account();
    ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
    if (c.way == Way::kLeaveProject) {
      EXPECT_EQ((*answer)["left"]["id"], id) << c.what;
      EXPECT_EQ((*answer)["left"]["name"], name) << c.what;
    }

    const ordered_json after = stored_keys(owner, id);
    ASSERT_EQ(after.size(), 3u) << c.what;
    EXPECT_EQ(ciphertext_of(after, "SEALED"), ciphertext_of(before, "SEALED")) << c.what;
    EXPECT_EQ(age_decrypt(ciphertext_of(after, "SEALED"), third.identity), "sealed") << c.what;
    for (const char* value : {"A", "B"}) {
      const std::string text = ciphertext_of(after, value);
      EXPECT_NE(text, ciphertext_of(before, value)) << c.what;
      EXPECT_EQ(age_decrypt(text, owner.identity), std::string("value of ") + value) << c.what;
      EXPECT_EQ(age_decrypt(text, third.identity), std::string("value of ") + value) << c.what;
      EXPECT_EQ(age_decrypt(text, leaver.identity), std::nullopt) << c.what << " " << value;
    }
    act_as(owner);
    EXPECT_EQ((*project_detail(id))["members"].size(), 2u) << c.what;
  }
}

// Two projects whose re-encryptions are more than the relay reads in one request (about 6 MiB
// each): leaving the team or deleting the account leaves them one by one first, and nobody who
// stays loses a value.
TEST_F(LeavingRelayTest, ReencryptionsTooLargeForOneRequestLeaveProjectByProject) {
  enum class Way { kLeaveTeam, kDeleteAccount };
  for (const Way way : {Way::kLeaveTeam, Way::kDeleteAccount}) {
    const char* what = way == Way::kLeaveTeam ? "leave_team" : "delete_account";
    const TestPerson& leaver = person("leaver");
    const TestPerson& owner = person("owner");
    std::vector<std::string> projects;
    for (int p = 0; p < 2; ++p) {
      const std::string id = shared_project(owner, {&leaver}, false);
      for (int v = 0; v < 30; ++v) {
        // 150 KiB of text: about 200 KiB as the relay stores it.
        std::string text(150 * 1024, static_cast<char>('a' + v % 26));
        ASSERT_TRUE(set_key(id, "V" + std::to_string(v), core::SecretString(std::move(text))));
      }
      projects.push_back(id);
    }
    const std::string team = (*list_teams())["teams"][0]["id"];

    act_as(leaver);
    CommandResult answer =
        way == Way::kLeaveTeam ? dispatch("leave_team", {{"teamId", team}}) : delete_account();
    ASSERT_TRUE(answer.has_value()) << what << ": " << answer.error();
    if (way == Way::kLeaveTeam) {
      std::set<std::string> left;
      for (const auto& project : (*answer)["left_projects"]) left.insert(project["id"]);
      EXPECT_EQ(left, std::set<std::string>(projects.begin(), projects.end())) << what;
    }

    act_as(owner);
    for (const std::string& id : projects) {
      EXPECT_EQ((*project_detail(id))["members"].size(), 1u) << what;
      const ordered_json keys = stored_keys(owner, id);
      ASSERT_EQ(keys.size(), 30u) << what;
      for (const auto& item : {keys.front(), keys.back()}) {
        const auto text = age_decrypt(item["ciphertext"], owner.identity);
        ASSERT_TRUE(text.has_value()) << what;
        EXPECT_EQ(text->size(), 150u * 1024) << what;
        EXPECT_EQ(age_decrypt(item["ciphertext"], leaver.identity), std::nullopt) << what;
      }
    }
  }
}

TEST_F(LeavingRelayTest, OwnersAndAdminsCannotLeave) {
  const TestPerson& mate = person("mate");
  const TestPerson& owner = person("owner");
  const std::string id = shared_project(owner, {&mate});
  const std::string team = (*list_teams())["teams"][0]["id"];
  const ordered_json before = stored_keys(owner, id);
  struct Case {
    const char* what;
    CommandResult answer;
    std::string error;
  };
  const Case cases[] = {
      {"the owner leaving the project", leave_project(id),
       "You own \"Shared 2\", so you cannot leave it. Delete the project instead."},
      {"the owner removing themselves", remove_member(id, owner.id),
       "You own this project, so you cannot leave it. Delete it instead."},
      {"the admin leaving the team", leave_team(team),
       "You administer this team, so you cannot leave it."},
      {"a stranger leaving", (act_as(person("stranger")), leave_project(id)), "No such project."},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.answer.has_value()) << c.what;
    EXPECT_EQ(c.answer.error(), c.error) << c.what;
  }
  EXPECT_EQ(stored_keys(owner, id), before);
  act_as(owner);
  EXPECT_EQ((*project_detail(id))["members"].size(), 2u);
}

// Leaving a team takes the leaver out of every project of the team: the ones with values are
// re-encrypted without them, the others simply lose a member. Projects elsewhere stay.
TEST_F(LeavingRelayTest, LeavingATeamLeavesItsProjects) {
  const TestPerson& leaver = person("leaver");
  const TestPerson& third = person("third");
  const TestPerson& other_admin = person("elsewhere");
  const TestPerson& admin = person("admin");
  const std::string with_values = shared_project(admin, {&leaver, &third});
  seal(admin, with_values, {&admin, &third}, 3);
  const std::string bare = shared_project(admin, {&leaver}, false);
  const std::string team = (*list_teams())["teams"][0]["id"];
  const std::string elsewhere = shared_project(other_admin, {&leaver});
  const std::string sealed_before = ciphertext_of(stored_keys(admin, with_values), "SEALED");

  act_as(leaver);
  auto left = dispatch("leave_team", {{"teamId", team}});
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ((*left)["left"]["id"], team);
  EXPECT_EQ((*left)["left"]["name"], admin.email + "'s team");
  EXPECT_EQ((*left)["left_projects"].size(), 2u);
  const ordered_json teams = (*list_teams())["teams"];
  ASSERT_EQ(teams.size(), 2u);  // their own and the other admin's
  std::vector<std::string> projects;
  auto listed = list_projects();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  for (const auto& p : (*listed)["projects"]) projects.push_back(p["id"]);
  EXPECT_EQ(projects, std::vector<std::string>{elsewhere}) << listed->dump();
  EXPECT_EQ(projects, std::vector<std::string>{elsewhere});

  act_as(admin);
  EXPECT_EQ((*project_detail(with_values))["members"].size(), 2u);
  EXPECT_EQ((*project_detail(bare))["members"].size(), 1u);
  EXPECT_EQ((*team_members(team))["members"].size(), 2u);
  const ordered_json after = stored_keys(admin, with_values);
  EXPECT_EQ(ciphertext_of(after, "SEALED"), sealed_before);
  for (const char* name : {"A", "B"}) {
    EXPECT_EQ(age_decrypt(ciphertext_of(after, name), third.identity),
              std::string("value of ") + name);
    EXPECT_EQ(age_decrypt(ciphertext_of(after, name), leaver.identity), std::nullopt) << name;
  }
  act_as(other_admin);
  EXPECT_EQ(age_decrypt(ciphertext_of(stored_keys(other_admin, elsewhere), "A"), leaver.identity),
            "value of A");
}

}  // namespace
}  // namespace lockwell::commands
