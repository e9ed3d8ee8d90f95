// What the team commands put on the wire (a real relay cannot show the body it received), and
// a deletion demand naming a project where the user is the only member (a real relay never
// sends one), against a fake HTTP server. The person is real: registered on a real relay, with
// the real keyring, then pointed at the fake one.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/commands/account_lifecycle.h"
#include "app/commands/dispatcher.h"
#include "app/commands/reply_fields.h"
#include "tests/support/fake_relay_server.h"
#include "tests/support/relay_account_fixture.h"

namespace lockwell::commands {
namespace {

using nlohmann::json;
using relay_client::testing::Canned;
using relay_client::testing::FakeServer;
using testing::TestPerson;

// A request target as the fake server files it: percent escapes decoded.
std::string decoded(const std::string& target) {
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      out += static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

class CommandsFakeRelayTest : public testing::RelayAccountTest {
 protected:
  // Sets this process up as a fresh person whose configuration names the fake relay.
  const TestPerson& person_at_fake() {
    const TestPerson& p = person("me");
    auto config = config::load();
    config->relay_url = fake_.base_url();
    EXPECT_TRUE(config::save(*config).has_value());
    clear_caches();
    return p;
  }
  FakeServer fake_;
};

TEST_F(CommandsFakeRelayTest, TeamCommandsSendExactlyTheGivenMembers) {
  person_at_fake();
  struct Case {
    const char* command;
    json args;
    const char* method;
    const char* target;
    json body;  // null: no body
  };
  const Case cases[] = {
      {"list_teams", nullptr, "GET", "/teams", nullptr},
      {"team_members", {{"teamId", "t/1"}}, "GET", "/teams/t%2F1/members", nullptr},
      {"update_team", {{"teamId", "t1"}}, "PATCH", "/teams/t1", json::object()},
      {"update_team",
       {{"teamId", "t1"},
        {"name", "  Spaced  "},
        {"membersCanManagePeople", nullptr},
        {"membersCanManageProjects", false}},
       "PATCH",
       "/teams/t1",
       {{"name", "  Spaced  "}, {"members_can_manage_projects", false}}},
      {"set_my_name", {{"name", " \t "}}, "PATCH", "/people/me", {{"name", ""}}},
      {"set_member_permissions",
       {{"teamId", "t1"}, {"personId", "p 1"}, {"canManagePeople", false}},
       "PATCH",
       "/teams/t1/members/p%201",
       {{"can_manage_people", false}}},
      {"set_member_permissions",
       {{"teamId", "t1"}, {"personId", "p1"}},
       "PATCH",
       "/teams/t1/members/p1",
       json::object()},
      {"invite_to_team",
       {{"teamId", "t1"}, {"email", " Ann.Lee+X@Example.COM\n"}},
       "POST",
       "/teams/t1/invites",
       {{"email", "ann.lee+x@example.com"}}},
      {"revoke_invite",
       {{"teamId", "t1"}, {"email", " Ann.Lee+X@Example.COM\n"}},
       "DELETE",
       "/teams/t1/invites/Ann.Lee%2BX%40Example.COM",
       json::object()},
  };
  const std::string reply = R"({"zeta":1,"teams":[],"added":false,"alpha":{"b":2,"a":1}})";
  for (const Case& c : cases) fake_.answer(decoded(c.target), Canned{200, reply});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto answer = dispatch(c.command, c.args);
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), i + 1) << c.command;
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, c.method) << c.command;
    EXPECT_EQ(sent.target, c.target) << c.command;
    if (c.body.is_null()) {
      EXPECT_EQ(sent.body, "") << c.command;
    } else {
      EXPECT_EQ(json::parse(sent.body), c.body) << c.command << " " << sent.body;
    }
    // The reply reaches the page unchanged, member order and extra members included.
    ASSERT_TRUE(answer.has_value()) << c.command << ": " << answer.error();
    EXPECT_EQ(answer->dump(), reply) << c.command;
  }
}

TEST_F(CommandsFakeRelayTest, DemandNamingAProjectWithOnlyTheUserDeletesNothing) {
  const TestPerson& me = person_at_fake();
  fake_.answer("/people/me",
               Canned{409, R"({"error":"reencryption_required","message":"re-encrypt first",)"
                           R"("projects":[{"id":"p1","expected_version":7}]})"});
  fake_.answer(
      "/projects/p1",
      Canned{200, json{{"project", {{"id", "p1"}, {"name", "Solo stuff"}}},
                       {"members", {{{"person_id", me.id}, {"public_key", me.public_key()}}}}}
                      .dump()});

  auto refused = dispatch("delete_account", json::object());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Project \"Solo stuff\" would have no members left. Delete it first.");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(json::parse(requests[0].body), json::object());
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/projects/p1");
  EXPECT_TRUE(keychain().load(me.id).has_value());
  EXPECT_TRUE(keychain().load_token(me.id).has_value());
  EXPECT_TRUE(std::filesystem::exists(me.home / "config.json"));
}

// A value list this Mac cannot read (longer than the client reads, or without "keys" or
// "encryption_version") is never taken for a project without values: every command that needs
// the values fails, sends nothing more and leaves the user's files and account alone.
TEST_F(CommandsFakeRelayTest, AnUnreadableValueListFailsEveryCommandThatNeedsIt) {
  const TestPerson& me = person_at_fake();
  const core::Identity other = core::Identity::generate();
  const json members = {
      {{"person_id", me.id}, {"email", me.email}, {"public_key", me.public_key()}},
      {{"person_id", "p-other"},
       {"email", "other@example.com"},
       {"public_key", other.recipient().as_str()}}};
  const std::string over_limit = R"({"encryption_version":3,"keys":[{"name":"A","ciphertext":")" +
                                 std::string(10 * 1024 * 1024, 'A') + R"("}]})";
  const std::string export_path = (root_ / "kept.env").string();

  struct Reply {
    const char* what;
    std::string body;
  };
  const Reply replies[] = {
      {"over the limit", over_limit},
      {"no keys", R"({"encryption_version":3})"},
      {"keys not a list", R"({"keys":{},"encryption_version":3})"},
      {"no encryption_version", R"({"keys":[]})"},
  };
  struct Call {
    const char* command;
    json args;
    std::size_t requests;  // what the command may send before it must stop
  };
  const Call calls[] = {
      {"project_detail", {{"projectId", "p1"}}, 2},
      {"export_env", {{"projectId", "p1"}, {"path", export_path}}, 2},
      {"add_member", {{"projectId", "p1"}, {"email", "new@example.com"}}, 3},
      {"remove_member", {{"projectId", "p1"}, {"personId", "p-other"}}, 2},
      {"delete_account", json::object(), 3},
  };
  fake_.answer("/people/me",
               Canned{409, R"({"error":"reencryption_required","message":"re-encrypt first",)"
                           R"("projects":[{"id":"p1","expected_version":3}]})"});
  fake_.answer("/people/lookup",
               Canned{200, json{{"person",
                                 {{"id", "p-new"},
                                  {"public_key", core::Identity::generate().recipient().as_str()}}}}
                               .dump()});
  fake_.answer(
      "/projects/p1",
      Canned{200, json{{"project", {{"id", "p1"}, {"name", "Big"}}}, {"members", members}}.dump()});
  for (const Reply& reply : replies) {
    fake_.answer("/projects/p1/keys", Canned{200, reply.body});
    for (const Call& call : calls) {
      std::ofstream(export_path, std::ios::binary | std::ios::trunc) << "KEEP=1\n";
      const std::size_t before = fake_.requests().size();
      auto answer = dispatch(call.command, call.args);
      ASSERT_FALSE(answer.has_value())
          << reply.what << ", " << call.command << ": " << answer->dump();
      EXPECT_EQ(answer.error(), kUnreadableValueList) << reply.what << ", " << call.command;
      const auto requests = fake_.requests();
      EXPECT_EQ(requests.size() - before, call.requests) << reply.what << ", " << call.command;
      EXPECT_EQ(requests.back().method, "GET") << reply.what << ", " << call.command;
      std::ifstream kept(export_path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "KEEP=1\n")
          << reply.what << ", " << call.command;
    }
  }
  EXPECT_TRUE(keychain().load(me.id).has_value());
  EXPECT_TRUE(std::filesystem::exists(me.home / "config.json"));
}

}  // namespace
}  // namespace lockwell::commands
