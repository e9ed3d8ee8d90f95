// Teams, permissions and invitations over real HTTP against a lockwell-relay process whose mail
// goes to its outbox folder.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"

namespace lockwell::relay_server::testing {
namespace {

using nlohmann::json;

// Every test in the suite talks to the one relay process held in relay_, so addresses come from
// unique() and mail counts are taken before each step rather than assumed to start at zero.
class RelayTeams : public ::testing::Test {
 protected:
  // Starts one relay before the suite's first test; the fixture owns it through relay_ until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() { relay_ = new test::RelayProcess(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  static Api api() { return Api(relay_->base_url()); }
  static std::string unique(const std::string& who) {
    static std::atomic<int> counter{0};
    return who + std::to_string(++counter) + "@example.com";
  }
  // The relay writes its mail as files into the outbox folder under its data directory, and Outbox
  // reads that folder.
  static Outbox outbox() { return Outbox(relay_->data_dir() / "outbox"); }
  // Takes the first team in the person's list; SettingsRosterAndPermissions checks that a freshly
  // registered person's first team is their own, with role "admin", which is what this relies on.
  static std::string team_of(const TestPerson& admin) {
    return api().get("/teams", admin.token).body["teams"][0]["id"];
  }
  static std::string team_path(const std::string& team) { return "/teams/" + team; }
  // Keeps what follows the last '/', so ".../join/abc" gives "abc"; with no '/' at all, rfind
  // gives npos, npos + 1 wraps to 0, and the whole string comes back.
  static std::string token_of(const std::string& link) { return link.substr(link.rfind('/') + 1); }
  // Brings a registered person into the admin's team: an invitation, accepted with its token.
  static void add_to_team(const TestPerson& admin, const std::string& team, const TestPerson& p) {
    const Answer invited =
        api().send("POST", team_path(team) + "/invites", {{"email", p.email}}, admin.token);
    ASSERT_EQ(invited.status, 200) << invited.raw;
    // Even an already registered person is not added straight away; joining happens only through
    // the accept call below.
    ASSERT_EQ(invited.body["added"], false);
    // The token is cut from the invitation's link and sent with the invited person's own
    // credentials.
    const Answer accepted = api().send("POST", "/invitations/accept",
                                       {{"token", token_of(invited.body["link"])}}, p.token);
    ASSERT_EQ(accepted.status, 200) << accepted.raw;
  }

  static test::RelayProcess* relay_;
};
test::RelayProcess* RelayTeams::relay_ = nullptr;

// Who may do what with a team, for every kind of member. The admin's team holds a project the
// admin owns and the caller is a member of, another member, and one pending invitation.
TEST_F(RelayTeams, AccessMatrix) {
  // The order is load-bearing: each Row's expected array is indexed by these values, kRoles (9)
  // sizes it, and the test "role >= kMember && role != kAdmin" picks out exactly the five member
  // kinds.
  enum Role {
    kNoToken,
    kUnknownToken,
    kStranger,
    kMember,
    kPeoplePermission,
    kProjectsPermission,
    kPeopleSwitch,
    kProjectsSwitch,
    kAdmin,
    kRoles
  };
  // Must follow the enum order, since role_names[role] labels each failure.
  const char* role_names[] = {"no token",
                              "unknown token",
                              "stranger",
                              "member",
                              "member with can_manage_people",
                              "member with can_manage_projects",
                              "member under the people switch",
                              "member under the projects switch",
                              "admin"};
  struct Row {
    const char* what;
    int expected[kRoles];
    // Checked only when the answer is 403; rows that never expect 403 leave it empty.
    const char* refusal_code = "";  // for 403
  };
  // Columns follow Role; for example "POST invite" succeeds only for the people permission, the
  // people switch and the admin, and "leave team" is 409 for the admin alone.
  const Row rows[] = {
      {"GET members", {401, 401, 404, 200, 200, 200, 200, 200, 200}},
      {"PATCH team", {401, 401, 404, 403, 403, 403, 403, 403, 200}, "admin_only"},
      {"PATCH member", {401, 401, 404, 403, 403, 403, 403, 403, 200}, "admin_only"},
      {"POST invite", {401, 401, 404, 403, 200, 403, 200, 403, 200}, "forbidden"},
      {"DELETE invite", {401, 401, 404, 403, 200, 403, 200, 403, 200}, "forbidden"},
      {"DELETE project", {401, 401, 404, 403, 403, 200, 403, 200, 200}, "forbidden"},
      {"GET teams", {401, 401, 200, 200, 200, 200, 200, 200, 200}},
      {"leave team", {401, 401, 404, 200, 200, 200, 200, 200, 409}},
  };
  const Api a = api();
  // Eight rows times nine roles make 72 iterations, each building its own team, project and
  // people, so no request can see what an earlier one changed.
  for (const Row& row : rows) {
    for (int role = 0; role < kRoles; ++role) {
      const std::string what = row.what;
      const std::string context = what + " as " + role_names[role];
      const TestPerson admin = register_person(a, unique("admin"));
      const TestPerson other = register_person(a, unique("other"));
      const TestPerson stranger = register_person(a, unique("stranger"));
      const std::string team = team_of(admin);
      add_to_team(admin, team, other);
      // For no token, unknown token, stranger and admin, caller stays the admin; the first three
      // never send caller's token, but "leave team" still names the admin's id.
      TestPerson caller = admin;
      // Each member kind gets a fresh member; plain kMember sends both PATCHes with empty objects,
      // which must still answer 200.
      if (role >= kMember && role != kAdmin) {
        caller = register_person(a, unique("caller"));
        add_to_team(admin, team, caller);
        json permissions = json::object();
        if (role == kPeoplePermission) permissions["can_manage_people"] = true;
        if (role == kProjectsPermission) permissions["can_manage_projects"] = true;
        ASSERT_EQ(
            a.send("PATCH", team_path(team) + "/members/" + caller.id, permissions, admin.token)
                .status,
            200);
        // The switch is turned on after the caller joined, so under the switch roles the caller's
        // own flags stay off and only the team-wide setting can grant the right.
        json switches = json::object();
        if (role == kPeopleSwitch) switches["members_can_manage_people"] = true;
        if (role == kProjectsSwitch) switches["members_can_manage_projects"] = true;
        ASSERT_EQ(a.send("PATCH", team_path(team), switches, admin.token).status, 200);
      }
      const Answer created = a.send("POST", "/projects", {{"name", "web"}}, admin.token);
      const std::string project = "/projects/" + created.body["project"]["id"].get<std::string>();
      // Members join the admin's project so "DELETE project" is refused or allowed on permission
      // alone, not on membership.
      if (caller.id != admin.id) {
        ASSERT_EQ(
            a.send("POST", project + "/members",
                   {{"person_id", caller.id}, {"expected_version", 1}, {"keys", json::object()}},
                   admin.token)
                .status,
            200)
            << context;
      }
      // One pending invitation gives "DELETE invite" something to remove and lets "GET members"
      // show or hide a pending entry.
      const std::string pending = unique("pending");
      ASSERT_EQ(a.send("POST", team_path(team) + "/invites", {{"email", pending}}, admin.token)
                    .body["added"],
                false);

      // 43 'A' characters stand for a token the relay never issued.
      const std::string token = role == kNoToken        ? ""
                                : role == kUnknownToken ? std::string(43, 'A')
                                : role == kStranger     ? stranger.token
                                                        : caller.token;
      // Takes the team id as a parameter so the same request can be replayed against another id
      // for the 404 comparison; rows not matched above fall through to "GET teams".
      auto request = [&](const std::string& team_id) {
        const std::string t = team_path(team_id);
        if (what == "GET members") return a.get(t + "/members", token);
        if (what == "PATCH team") return a.send("PATCH", t, {{"name", "Renamed"}}, token);
        if (what == "PATCH member") {
          return a.send("PATCH", t + "/members/" + other.id, {{"can_manage_people", true}}, token);
        }
        if (what == "POST invite")
          return a.send("POST", t + "/invites", {{"email", unique("new")}}, token);
        if (what == "DELETE invite") {
          return a.send("DELETE", t + "/invites/" + encode(pending), json::object(), token);
        }
        if (what == "DELETE project") return a.send("DELETE", project, json::object(), token);
        if (what == "leave team") {
          return a.send("DELETE", t + "/members/" + caller.id, json::object(), token);
        }
        return a.get("/teams", token);
      };
      // The admin's view of members, teams and projects, compared before and after a refused
      // request to show it changed nothing.
      auto snapshot = [&] {
        return a.get(team_path(team) + "/members", admin.token).raw +
               a.get("/teams", admin.token).raw + a.get("/projects", admin.token).raw;
      };
      const std::string before = snapshot();
      const Answer answer = request(team);
      EXPECT_EQ(answer.status, row.expected[role]) << context << ": " << answer.raw;
      if (answer.status == 401) {
        EXPECT_EQ(answer.code(), "unauthorized") << context;
      }
      if (answer.status == 403) {
        EXPECT_EQ(answer.code(), row.refusal_code) << context;
      }
      if (answer.status >= 400) {
        EXPECT_EQ(snapshot(), before) << context;
      }
      // "DELETE project" is left out because its path has no team id, so a replay would only
      // resend the same project request.
      if (answer.status == 404 && what != "DELETE project") {
        // The same bytes as for a team that does not exist.
        EXPECT_EQ(answer.raw, request("0123456789abcdef0123456789abcdef").raw) << context;
      }
      // The pending invitation from above makes the expected count 1 for those who manage people
      // and 0 for everyone else.
      if (what == "GET members" && answer.status == 200) {
        // Invited addresses only for those who may manage the team's people.
        const bool manages = role == kPeoplePermission || role == kPeopleSwitch || role == kAdmin;
        EXPECT_EQ(answer.body["pending"].size(), manages ? 1u : 0u) << context;
      }
      if (what == "GET teams" && answer.status == 200) {
        // Searches the raw answer for the team id, so a stranger passes only when their list lacks
        // it entirely.
        const bool listed = answer.raw.find(team) != std::string::npos;
        EXPECT_EQ(listed, role != kStranger) << context;
        for (const auto& t : answer.body["teams"]) {
          if (t["id"] == team) {
            EXPECT_EQ(t["your_role"], role == kAdmin ? "admin" : "member");
          }
        }
      }
    }
  }
}

TEST_F(RelayTeams, SettingsRosterAndPermissions) {
  const Api a = api();
  const TestPerson admin = register_person(a, unique("admin"));
  const TestPerson early = register_person(a, unique("early"));
  const TestPerson late = register_person(a, unique("late"));
  const std::string team = team_of(admin);
  const Answer listed = a.get("/teams", admin.token);
  // A new person's team is named after their address with "'s team" appended.
  EXPECT_EQ(listed.body["teams"][0]["name"], admin.email + "'s team");
  EXPECT_EQ(listed.body["teams"][0]["your_role"], "admin");

  // early joins before the projects switch is on and late after it, so the roster below shows
  // which members took the switch as a starting permission.
  add_to_team(admin, team, early);
  // New members take the team switches as their initial permissions.
  const Answer switched =
      a.send("PATCH", team_path(team),
             {{"name", "  Platform  "}, {"members_can_manage_projects", true}}, admin.token);
  ASSERT_EQ(switched.status, 200) << switched.raw;
  EXPECT_EQ(switched.body["team"]["name"], "Platform");
  EXPECT_EQ(switched.body["team"]["your_role"], "admin");
  EXPECT_EQ(switched.body["team"]["members_can_manage_projects"], true);
  EXPECT_EQ(switched.body["team"]["members_can_manage_people"], false);
  add_to_team(admin, team, late);
  // Inviting someone already in the team is refused with 409 "already_in_team".
  const Answer again =
      a.send("POST", team_path(team) + "/invites", {{"email", late.email}}, admin.token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), "already_in_team");

  ASSERT_EQ(a.send("PATCH", "/people/me", {{"name", "  Early Bird "}}, early.token).status, 200);
  const Answer roster = a.get(team_path(team) + "/members", late.token);
  ASSERT_EQ(roster.status, 200) << roster.raw;
  // Members come back in the order they joined: admin, early, late.
  ASSERT_EQ(roster.body["members"].size(), 3u);
  const json& m = roster.body["members"];
  EXPECT_EQ(m[0]["person_id"], admin.id);
  EXPECT_EQ(m[0]["role"], "admin");
  EXPECT_EQ(m[1]["name"], "Early Bird");
  EXPECT_EQ(m[1]["email"], early.email);
  EXPECT_EQ(m[1]["can_manage_projects"], false);  // joined before the switch
  EXPECT_EQ(m[2]["can_manage_projects"], true);   // joined after it
  EXPECT_EQ(m[2]["can_manage_people"], false);
  EXPECT_EQ(roster.body["pending"], json::array());

  const Answer changed = a.send("PATCH", team_path(team) + "/members/" + early.id,
                                {{"can_manage_people", true}}, admin.token);
  ASSERT_EQ(changed.status, 200) << changed.raw;
  const Answer after = a.get(team_path(team) + "/members", admin.token);
  EXPECT_EQ(after.body["members"][1]["can_manage_people"], true);
  EXPECT_EQ(after.body["members"][1]["can_manage_projects"], false);  // left out: unchanged
  // early's own team is at index 0, so the team they joined is at index 1.
  EXPECT_EQ(a.get("/teams", early.token).body["teams"][1]["name"], "Platform");
  // A person's whitespace-only name is stored as "", whereas the same for a team name is refused
  // 422 below.
  EXPECT_EQ(a.send("PATCH", "/people/me", {{"name", " "}}, early.token).body["person"]["name"], "");

  struct Case {
    std::string path;
    json body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {team_path(team), {{"name", "   "}}, 422, "invalid_name"},
      {team_path(team), {{"name", 5}}, 400, "bad_request"},
      {team_path(team), {{"members_can_manage_people", "yes"}}, 400, "bad_request"},
      {team_path(team) + "/members/" + early.id, {{"can_manage_projects", 1}}, 400, "bad_request"},
      {team_path(team) + "/members/0123456789abcdef0123456789abcdef", json::object(), 404,
       "not_found"},
  };
  const std::string before = a.get(team_path(team) + "/members", admin.token).raw;
  for (const auto& c : cases) {
    const Answer refused = a.send("PATCH", c.path, c.body, admin.token);
    EXPECT_EQ(refused.status, c.status) << c.body.dump() << " " << refused.raw;
    EXPECT_EQ(refused.code(), c.code) << c.body.dump();
  }
  EXPECT_EQ(a.get(team_path(team) + "/members", admin.token).raw, before);
  EXPECT_EQ(a.send("PATCH", "/people/me", {{"name", 3}}, early.token).code(), "bad_request");
}

TEST_F(RelayTeams, InvitationJourney) {
  const Api a = api();
  const TestPerson admin = register_person(a, unique("admin"));
  const std::string team = team_of(admin);
  // Angle brackets, ampersand and quotes in the name test HTML escaping on the join page.
  ASSERT_EQ(a.send("PATCH", team_path(team), {{"name", "<b>Ops & \"Co\"</b>"}}, admin.token).status,
            200);
  // Counted first because earlier tests in the suite have already written mail to the same outbox.
  const std::size_t mails_before = outbox().count();

  const std::string tag = unique("x");
  const std::string address = "New.Person+" + tag.substr(0, tag.find('@')) + "@Example.com";
  const Answer invited =
      a.send("POST", team_path(team) + "/invites", {{"email", "  " + address + " "}}, admin.token);
  ASSERT_EQ(invited.status, 200) << invited.raw;
  EXPECT_EQ(invited.body["added"], false);
  const std::string link = invited.body["link"];
  ASSERT_TRUE(link.starts_with(relay_->base_url() + "/join/")) << link;
  // Leaves the path part of the link, e.g. "/join/<token>", for get_page.
  const std::string join_path = link.substr(relay_->base_url().size());

  // The outbox holds the mail with the link.
  const auto mails = outbox().wait_for(mails_before + 1);
  ASSERT_EQ(mails.size(), mails_before + 1);
  const std::string& mail = mails.back();
  EXPECT_NE(mail.find("To: " + address + "\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find(link), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: "), std::string::npos);

  // The link page names the team and the address, escaped.
  Page page = get_page(relay_->base_url(), join_path);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.content_type.starts_with("text/html")) << page.content_type;
  EXPECT_NE(page.body.find("&lt;b&gt;Ops &amp; &quot;Co&quot;&lt;/b&gt;"), std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("<b>Ops"), std::string::npos);
  EXPECT_NE(page.body.find(address), std::string::npos);
  EXPECT_NE(page.body.find("Install Lockwell"), std::string::npos);

  const Answer pending = a.get(team_path(team) + "/members", admin.token);
  ASSERT_EQ(pending.body["pending"].size(), 1u);
  EXPECT_EQ(pending.body["pending"][0]["email"], address);

  // The page says how to accept: in the app with the link, or on the command line with the token.
  EXPECT_NE(page.body.find("accept_invitation"), std::string::npos);
  EXPECT_NE(page.body.find(token_of(link)), std::string::npos);
  EXPECT_NE(mail.find("paste this link"), std::string::npos) << mail;

  // Registering with the address (in another letter case) joins nothing: the invitation waits
  // for the token.
  std::string other_case = address;
  // Lower-cases byte by byte through unsigned char, since std::tolower on a negative char is
  // undefined.
  for (char& c : other_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const TestPerson newcomer = register_person(a, other_case);
  // One team only, the newcomer's own: registering did not join the invited team.
  EXPECT_EQ(a.get("/teams", newcomer.token).body["teams"].size(), 1u);
  const Answer mine = a.get("/invitations", newcomer.token);
  ASSERT_EQ(mine.status, 200) << mine.raw;
  ASSERT_EQ(mine.body["invitations"].size(), 1u) << mine.raw;
  const json& listed = mine.body["invitations"][0];
  EXPECT_EQ(listed["team_id"], team);
  EXPECT_EQ(listed["team_name"], "<b>Ops & \"Co\"</b>");
  EXPECT_EQ(listed["invited_by"], admin.email);
  EXPECT_EQ(listed["expires_at"], invited.body["expires_at"]);
  EXPECT_EQ(listed["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(a.get("/invitations", admin.token).body["invitations"], json::array());

  // Only the invited account accepts, and only with the token.
  const TestPerson bystander = register_person(a, unique("bystander"));
  struct Refusal {
    const char* what;
    std::string token;
    std::string person_token;
    int status;
    const char* code;
  };
  const Refusal refusals[] = {
      {"another account", token_of(link), bystander.token, 403, "invitation_for_another_address"},
      {"a made-up token", std::string(43, 'A'), newcomer.token, 404, "not_found"},
      {"no token", "   ", newcomer.token, 400, "bad_request"},
  };
  for (const Refusal& r : refusals) {
    const Answer refused =
        a.send("POST", "/invitations/accept", {{"token", r.token}}, r.person_token);
    EXPECT_EQ(refused.status, r.status) << r.what << ": " << refused.raw;
    EXPECT_EQ(refused.code(), r.code) << r.what;
  }
  EXPECT_EQ(a.get("/teams", bystander.token).body["teams"].size(), 1u);
  EXPECT_EQ(a.get(team_path(team) + "/members", admin.token).body["members"].size(), 1u);

  const Answer accepted =
      a.send("POST", "/invitations/accept", {{"token", " " + token_of(link)}}, newcomer.token);
  ASSERT_EQ(accepted.status, 200) << accepted.raw;
  EXPECT_EQ(accepted.body["team"]["id"], team);
  EXPECT_EQ(accepted.body["team"]["your_role"], "member");
  const Answer teams = a.get("/teams", newcomer.token);
  ASSERT_EQ(teams.body["teams"].size(), 2u) << teams.raw;
  EXPECT_EQ(teams.body["teams"][1]["id"], team);
  const Answer roster = a.get(team_path(team) + "/members", admin.token);
  EXPECT_EQ(roster.body["members"].size(), 2u);
  EXPECT_EQ(roster.body["pending"], json::array());
  // Once accepted, the link page answers 404 and a second accept answers "not_found".
  EXPECT_EQ(get_page(relay_->base_url(), join_path).status, 404);
  EXPECT_EQ(
      a.send("POST", "/invitations/accept", {{"token", token_of(link)}}, newcomer.token).code(),
      "not_found");
  // Now they share a team, so the admin can find the newcomer.
  EXPECT_EQ(a.get("/people/lookup?email=" + encode(address), admin.token).body["person"]["id"],
            newcomer.id);

  // A registered address gets the same answer and mail as any other, and joins nothing until it
  // accepts; declining uses the invitation up.
  const TestPerson known = register_person(a, unique("known"));
  // Counted afresh because the earlier invitation already added a mail.
  const std::size_t mails_known = outbox().count();
  const Answer known_invite =
      a.send("POST", team_path(team) + "/invites", {{"email", known.email}}, admin.token);
  ASSERT_EQ(known_invite.status, 200) << known_invite.raw;
  EXPECT_EQ(known_invite.body["added"], false);
  // nlohmann::json objects keep keys sorted, so items() yields them alphabetically and the
  // comparison pins the exact set of keys.
  std::vector<std::string> shape;
  for (const auto& [name, value] : known_invite.body.items()) shape.push_back(name);
  EXPECT_EQ(shape, (std::vector<std::string>{"added", "expires_at", "link"}));
  EXPECT_EQ(outbox().wait_for(mails_known + 1).size(), mails_known + 1);
  EXPECT_EQ(a.get("/teams", known.token).body["teams"].size(), 1u);
  const std::string known_id = a.get("/invitations", known.token).body["invitations"][0]["id"];
  // Someone else's invitation answers "not_found", not 403.
  EXPECT_EQ(a.send("DELETE", "/invitations/" + known_id, json::object(), bystander.token).code(),
            "not_found");
  const Answer declined = a.send("DELETE", "/invitations/" + known_id, json::object(), known.token);
  EXPECT_EQ(declined.body, json({{"declined", true}})) << declined.raw;
  EXPECT_EQ(a.get("/invitations", known.token).body["invitations"], json::array());
  EXPECT_EQ(get_page(relay_->base_url(),
                     known_invite.body["link"].get<std::string>().substr(relay_->base_url().size()))
                .status,
            404);
  EXPECT_EQ(a.send("DELETE", "/invitations/" + known_id, json::object(), known.token).code(),
            "not_found");
  EXPECT_EQ(a.get("/teams", known.token).body["teams"].size(), 1u);

  // Inviting again renews the token: the old link stops working. Withdrawing ends the new one.
  const std::string later = unique("later");
  const std::string first =
      a.send("POST", team_path(team) + "/invites", {{"email", later}}, admin.token).body["link"];
  const std::string second =
      a.send("POST", team_path(team) + "/invites", {{"email", later}}, admin.token).body["link"];
  ASSERT_NE(first, second);
  EXPECT_EQ(get_page(relay_->base_url(), first.substr(relay_->base_url().size())).status, 404);
  EXPECT_EQ(get_page(relay_->base_url(), second.substr(relay_->base_url().size())).status, 200);
  // Withdrawing by the upper-cased address works, so the match ignores letter case.
  std::string upper = later;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Answer revoked =
      a.send("DELETE", team_path(team) + "/invites/" + encode(upper), json::object(), admin.token);
  EXPECT_EQ(revoked.status, 200) << revoked.raw;
  EXPECT_EQ(get_page(relay_->base_url(), second.substr(relay_->base_url().size())).status, 404);
  // Withdrawing again finds nothing: "not_found".
  EXPECT_EQ(
      a.send("DELETE", team_path(team) + "/invites/" + encode(later), json::object(), admin.token)
          .code(),
      "not_found");
  EXPECT_EQ(get_page(relay_->base_url(), "/join/not-a-token").status, 404);

  // A line break inside the address is refused before any mail is written.
  const Answer bad =
      a.send("POST", team_path(team) + "/invites", {{"email", "a\r\nBcc: x@y"}}, admin.token);
  EXPECT_EQ(bad.code(), "invalid_email");
  // One plain address only: a list or a display name would reach the mail's recipients.
  for (const char* email : {"nobody", "victim@x.com, second@evil.test", "\"Boss\" <boss@x.com>",
                            "victim@x.com;second@evil.test"}) {
    EXPECT_EQ(a.send("POST", team_path(team) + "/invites", {{"email", email}}, admin.token).code(),
              "invalid_email")
        << email;
  }
}

}  // namespace
}  // namespace lockwell::relay_server::testing
