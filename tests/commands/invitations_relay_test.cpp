// Joining a team against a real relay and the real keyring: an invitation is listed for the
// invited account, joins it only when that account accepts with the mailed token, and can be
// declined; nobody else can use it.
#include <gtest/gtest.h>

#include "app/commands/dispatcher.h"
#include "app/commands/invitations.h"
#include "app/commands/teams.h"
#include "tests/support/relay_account_fixture.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using testing::TestPerson;

// Adds one helper to the relay account fixture; the tests switch between accounts with act_as and
// read every command result as ordered JSON.
class InvitationsRelayTest : public testing::RelayAccountTest {
 protected:
  // Counts the teams of the account currently acted as. A failed listing records a non-fatal
  // failure and returns zero, so the comparison that follows fails too and the test runs on.
  std::size_t team_count() {
    auto teams = list_teams();
    EXPECT_TRUE(teams.has_value()) << teams.error();
    return teams ? (*teams)["teams"].size() : 0;
  }
};

// Each case is passed through invitation_token. A bare token comes back trimmed of surrounding
// whitespace. A link yields its last path segment, without query, fragment or trailing slash. A
// link ending at /join/ and a blank input both yield nothing.
TEST(InvitationToken, TakenFromTheLinkOrAsGiven) {
  const struct {
    const char* given;
    std::optional<std::string_view> token;
  } cases[] = {
      {"abc_DEF-123", "abc_DEF-123"},
      {"  abc \n", "abc"},
      {"https://relay.example/join/abc", "abc"},
      {" https://relay.example/join/abc?utm=x#frag ", "abc"},
      {"https://relay.example/join/abc/", "abc"},
      {"https://relay.example/join/", std::nullopt},
      {"   ", std::nullopt},
  };
  // The input is streamed on failure, so the message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(invitation_token(c.given), c.token) << c.given;
}

TEST_F(InvitationsRelayTest, OnlyTheInvitedAccountJoinsAndOnlyByAccepting) {
  const TestPerson& invitee = person("invitee");
  const TestPerson& bystander = person("bystander");
  const TestPerson& admin = person("admin");
  // The first listed team has to be the admin's own, because the invitation's team_name is later
  // checked against admin.email + "'s team". The display name is set so that invited_by can report
  // it.
  const std::string team = (*list_teams())["teams"][0]["id"];
  ASSERT_TRUE(set_my_name("Ada Admin").has_value());
  auto invited = invite_to_team(team, invitee.email);
  ASSERT_TRUE(invited.has_value()) << invited.error();
  // added is false because inviting does not make the invitee a member; the team_count check below
  // confirms this from the invitee's side.
  EXPECT_EQ((*invited)["added"], false);
  const std::string link = (*invited)["link"];

  act_as(invitee);
  EXPECT_EQ(team_count(), 1u);  // being registered joins nothing
  auto listed = dispatch("list_invitations", nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ((*listed)["invitations"].size(), 1u);
  const ordered_json& invitation = (*listed)["invitations"][0];
  EXPECT_EQ(invitation["team_id"], team);
  EXPECT_EQ(invitation["team_name"], admin.email + "'s team");
  EXPECT_EQ(invitation["invited_by"], "Ada Admin");
  // expires_at must match the invite_to_team reply exactly.
  EXPECT_EQ(invitation["expires_at"], (*invited)["expires_at"]);

  // Someone else holding the link, or the invitee without it, gets nowhere.
  act_as(bystander);
  // what labels the case in failure output, token is the text passed to the command, and error is
  // the exact refusal expected.
  struct Refusal {
    const char* what;
    std::string token;
    std::string error;
  };
  const Refusal by_bystander{
      "another account with the link", link,
      "This invitation was sent to another email address. Accept it from the account registered "
      "with that address, or ask for an invitation to yours."};
  // The bystander holds the real link but is refused because of the address it was sent to. Since
  // team_count stays 1, nothing was joined.
  EXPECT_EQ(accept_invitation(by_bystander.token).error(), by_bystander.error);
  EXPECT_EQ(team_count(), 1u);
  act_as(invitee);
  // A made-up token gets the same message as a withdrawn, used or expired invitation, so these
  // cases look alike to the caller. A link without a token gets its own message asking for the
  // link or the token.
  const Refusal by_invitee[] = {
      {"a made-up token", std::string(43, 'A'),
       "This invitation is not valid: it was withdrawn, already used, or it has expired. Ask the "
       "person who invited you for a new one."},
      {"a link without a token", "https://relay.example/join/",
       "Paste the invitation link from the mail, or its token."},
  };
  for (const Refusal& r : by_invitee) {
    // These cases go through dispatch, so the command name and the "token" argument key are
    // checked as well.
    auto refused = dispatch("accept_invitation", {{"token", r.token}});
    ASSERT_FALSE(refused.has_value()) << r.what;
    EXPECT_EQ(refused.error(), r.error) << r.what;
  }
  EXPECT_EQ(team_count(), 1u);

  // Accepting with the whole link, as pasted from the mail.
  auto accepted = dispatch("accept_invitation", {{"token", "  " + link + "\n"}});
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ((*accepted)["team"]["id"], team);
  EXPECT_EQ((*accepted)["team"]["your_role"], "member");
  // The new team is added to the invitee's own team, giving two.
  EXPECT_EQ(team_count(), 2u);
  EXPECT_EQ((*list_invitations())["invitations"], ordered_json::array());
  // Used up: the same link works no more.
  EXPECT_EQ(accept_invitation(link).error(), by_invitee[0].error);

  // A plain member sees the roster but not the invited addresses; the admin sees them.
  act_as(admin);
  // The admin invites a fresh address so that the team has exactly one pending invitation.
  ASSERT_TRUE(invite_to_team(team, "someone.new@example.com").has_value());
  EXPECT_EQ((*team_members(team))["pending"].size(), 1u);
  act_as(invitee);
  auto seen = team_members(team);
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ((*seen)["members"].size(), 2u);
  // For the plain member, pending is present but empty, not missing, while members lists both
  // people.
  EXPECT_EQ((*seen)["pending"], ordered_json::array());
}

TEST_F(InvitationsRelayTest, DeclinedInvitationIsGoneAndItsLinkDead) {
  const TestPerson& invitee = person("invitee");
  const TestPerson& admin = person("admin");
  const std::string team = (*list_teams())["teams"][0]["id"];
  const std::string link = (*invite_to_team(team, invitee.email))["link"];

  act_as(invitee);
  const std::string id = (*list_invitations())["invitations"][0]["id"];
  auto declined = dispatch("decline_invitation", {{"invitationId", id}});
  ASSERT_TRUE(declined.has_value()) << declined.error();
  EXPECT_EQ(*declined, ordered_json({{"declined", true}}));
  EXPECT_EQ((*list_invitations())["invitations"], ordered_json::array());
  EXPECT_EQ(decline_invitation(id).error(), "You have no pending invitation with that id.");
  EXPECT_FALSE(accept_invitation(link).has_value());
  EXPECT_EQ(team_count(), 1u);
  act_as(admin);
  EXPECT_EQ((*team_members(team))["pending"], ordered_json::array());
}

}  // namespace
}  // namespace lockwell::commands
