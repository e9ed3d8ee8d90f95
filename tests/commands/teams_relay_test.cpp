// The team and invitation commands against a real relay and the real keyring, with several
// people: roster, invitations (mailed to the relay's outbox), permissions, names, and how each
// command words a refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands/dispatcher.h"
#include "app/commands/teams.h"
#include "tests/support/relay_account_fixture.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using testing::TestPerson;

class TeamsRelayTest : public testing::RelayAccountTest {
 protected:
  std::string my_team() {
    auto teams = dispatch("list_teams", nullptr);
    EXPECT_TRUE(teams.has_value()) << teams.error();
    return teams ? (*teams)["teams"][0]["id"].get<std::string>() : std::string();
  }
  ordered_json roster(const std::string& team) {
    auto members = dispatch("team_members", {{"teamId", team}});
    EXPECT_TRUE(members.has_value()) << members.error();
    return members ? *members : ordered_json();
  }
  static ordered_json member(const ordered_json& roster, const std::string& person_id) {
    for (const auto& m : roster["members"]) {
      if (m["person_id"] == person_id) return m;
    }
    return nullptr;
  }
  // The outbox messages that mention text, waiting a little: the relay mails after answering.
  std::size_t mails_mentioning(const std::string& text, bool wait) {
    const auto folder = relay_->data_dir() / "outbox";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait ? 10 : 1);
    std::size_t found = 0;
    do {
      found = 0;
      if (std::filesystem::exists(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
          std::ostringstream content;
          content << std::ifstream(entry.path()).rdbuf();
          if (content.str().find(text) != std::string::npos) ++found;
        }
      }
      if (found > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
  }
};

TEST_F(TeamsRelayTest, RosterPermissionsRenameAndNames) {
  const TestPerson& mate = person("mate");
  const TestPerson& admin = person("admin");
  const std::string team = my_team();
  auto teams = list_teams();
  ASSERT_TRUE(teams.has_value());
  EXPECT_EQ((*teams)["teams"][0]["your_role"], "admin");

  // A registered address is invited like any other, whatever its blanks and case, and joins
  // when its owner accepts with the link.
  std::string shouted = mate.email;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto invited = dispatch("invite_to_team", {{"teamId", team}, {"email", " \t" + shouted + "  "}});
  ASSERT_TRUE(invited.has_value()) << invited.error();
  EXPECT_EQ((*invited)["added"], false);
  EXPECT_FALSE(member(roster(team), mate.id).is_object());
  act_as(mate);
  ASSERT_TRUE(dispatch("accept_invitation", {{"token", (*invited)["link"]}}).has_value());
  act_as(admin);
  ordered_json joined = member(roster(team), mate.id);
  ASSERT_TRUE(joined.is_object());
  EXPECT_EQ(joined["email"], mate.email);
  EXPECT_EQ(joined["role"], "member");
  EXPECT_EQ(member(roster(team), admin.id)["role"], "admin");

  // One flag given: only that one changes; none given: nothing changes.
  ASSERT_TRUE(dispatch("set_member_permissions",
                       {{"teamId", team}, {"personId", mate.id}, {"canManageProjects", true}}));
  ASSERT_TRUE(dispatch("set_member_permissions", {{"teamId", team},
                                                  {"personId", mate.id},
                                                  {"canManagePeople", false},
                                                  {"canManageProjects", nullptr}}));
  auto unchanged = dispatch("set_member_permissions", {{"teamId", team}, {"personId", mate.id}});
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
  joined = member(roster(team), mate.id);
  EXPECT_EQ(joined["can_manage_people"], false);
  EXPECT_EQ(joined["can_manage_projects"], true);

  auto renamed = dispatch("update_team", {{"teamId", team}, {"name", "Platform"}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ((*renamed)["team"]["name"], "Platform");
  // Only teamId: the empty object, which the relay takes as "change nothing" (a null member
  // would be refused as a wrong type).
  auto untouched = dispatch("update_team", {{"teamId", team}, {"name", nullptr}});
  ASSERT_TRUE(untouched.has_value()) << untouched.error();
  EXPECT_EQ((*untouched)["team"]["name"], "Platform");

  ASSERT_TRUE(dispatch("set_my_name", {{"name", "  Ada Admin \n"}}));
  EXPECT_EQ(member(roster(team), admin.id)["name"], "Ada Admin");
  ASSERT_TRUE(dispatch("set_my_name", {{"name", "   "}}));
  EXPECT_EQ(member(roster(team), admin.id)["name"], "");

  // The teammate sees the renamed team as an ordinary member.
  act_as(mate);
  auto mates_teams = list_teams();
  ASSERT_TRUE(mates_teams.has_value()) << mates_teams.error();
  bool found = false;
  for (const auto& t : (*mates_teams)["teams"]) {
    if (t["id"] == team) {
      found = true;
      EXPECT_EQ(t["name"], "Platform");
      EXPECT_EQ(t["your_role"], "member");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TeamsRelayTest, InvitationsToUnregisteredAddressesArePendingMailedAndRevocable) {
  person("admin");
  const std::string team = my_team();
  static int serial = 0;
  const std::string local = "New.Person+" + std::to_string(++serial);
  const std::string address = local + "@Example.COM";
  std::string lowered = address;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  auto invited = invite_to_team(team, "  " + address + " ");
  ASSERT_TRUE(invited.has_value()) << invited.error();
  EXPECT_EQ((*invited)["added"], false);
  ASSERT_TRUE((*invited)["link"].is_string());
  EXPECT_TRUE((*invited).contains("expires_at"));  // extra members pass through
  EXPECT_EQ(roster(team)["pending"],
            ordered_json::array({{{"email", lowered}, {"expires_at", (*invited)["expires_at"]}}}));
  EXPECT_EQ(mails_mentioning(lowered, true), 1u);
  EXPECT_EQ(mails_mentioning((*invited)["link"].get<std::string>(), true), 1u);

  // No "@": refused here, nothing reaches the relay (no pending entry, no mail).
  for (const char* text : {"nobody.example.com", "   ", ""}) {
    EXPECT_EQ(invite_to_team(team, text).error(), "That doesn't look like an email address.");
  }
  EXPECT_EQ(roster(team)["pending"].size(), 1u);
  EXPECT_EQ(mails_mentioning("nobody.example.com", false), 0u);

  // "@" alone passes this check and reaches the relay, which wants one plain address.
  auto bare = invite_to_team(team, " @ ");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error(), "That doesn't look like an email address.");
  EXPECT_EQ(roster(team)["pending"].size(), 1u);

  // Revoking keeps the case and encodes "+" and "@"; the relay finds the invitation by address.
  auto revoked = dispatch("revoke_invite", {{"teamId", team}, {"email", " " + address + "\t"}});
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  EXPECT_EQ(roster(team)["pending"], ordered_json::array());
  // Nothing left to revoke: the relay's own sentence.
  auto again = revoke_invite(team, address);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "This team has no pending invitation for that address.");
}

TEST_F(TeamsRelayTest, RefusalsAreExplainedForReadsAndPassedThroughForChanges) {
  const TestPerson& admin = person("admin");
  const std::string team = my_team();
  const TestPerson& mate = person("mate");
  bring_into_team(admin, team, mate);

  // A member who is not the admin: the relay's own refusal text reaches the page.
  act_as(mate);
  auto refusal = client_of(mate).patch("/teams/" + team, nlohmann::json{{"name", "x"}});
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(update_team(team, "Mine", std::nullopt, std::nullopt).error(), refusal.error().message);
  EXPECT_EQ(set_member_permissions(team, admin.id, true, std::nullopt).error(),
            client_of(mate)
                .patch("/teams/" + team + "/members/" + admin.id,
                       nlohmann::json{{"can_manage_people", true}})
                .error()
                .message);

  // A token the relay does not know: the reads explain "unauthorized", the changes show the
  // relay's message as it is.
  ASSERT_TRUE(keychain().store_token(mate.id, std::string(43, 'A')).has_value());
  clear_caches();
  const std::string raw = relay_client::Relay(base_url(), core::SecretString(std::string(43, 'A')))
                              .get("/teams")
                              .error()
                              .message;
  const std::string explained =
      "This relay doesn't recognise your account.\n\nIt was probably restarted with empty "
      "storage. Your key is still safe in your Keychain, but you'll need to register again.";
  ASSERT_NE(raw, explained);
  struct Case {
    const char* command;
    nlohmann::json args;
    bool explained;
  };
  const Case cases[] = {
      {"list_teams", nullptr, true},
      {"team_members", {{"teamId", team}}, true},
      {"update_team", {{"teamId", team}}, false},
      {"set_my_name", {{"name", "Mate"}}, false},
      {"set_member_permissions", {{"teamId", team}, {"personId", admin.id}}, false},
      {"invite_to_team", {{"teamId", team}, {"email", "x@example.com"}}, false},
      {"revoke_invite", {{"teamId", team}, {"email", "x@example.com"}}, false},
      {"list_invitations", nullptr, true},
      {"accept_invitation", {{"token", "some-token"}}, false},
      {"decline_invitation", {{"invitationId", "some-id"}}, false},
      {"leave_team", {{"teamId", team}}, false},
  };
  for (const Case& c : cases) {
    auto answer = dispatch(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command;
    EXPECT_EQ(answer.error(), c.explained ? explained : raw) << c.command;
  }

  // No token at all: relay_for's sentence, for every command.
  ASSERT_TRUE(keychain().delete_token(mate.id).has_value());
  clear_caches();
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch(c.command, c.args).error(), kTokenMissing) << c.command;
  }

  // Not set up: that sentence first, whatever the arguments.
  act_as_nobody();
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch(c.command, c.args).error(), "Not set up on this Mac yet.") << c.command;
  }
  EXPECT_EQ(invite_to_team(team, "no at sign").error(), "Not set up on this Mac yet.");
}

}  // namespace
}  // namespace lockwell::commands
