/*
 * Tests the command lookup, the argument checks and the Args readers, and pins the whole command
 * table to what the page expects. Argument cases run check_args directly on a local Command, so no
 * handler or configuration is involved. The table test renders both the expected and the actual
 * table into text so a failure shows the full difference. A few tests go through dispatch to show
 * that bad arguments stop a call before its body and that status accepts null or extra members.
 */
#include "app/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/commands/command.h"

namespace lockwell::commands {
namespace {

using nlohmann::json;

TEST(DispatcherTest, UnknownNamesAreRefused) {
  // Names match exactly: a different case, a trailing space and the empty name all miss.
  for (const char* name : {"nope", "Status", "status ", ""}) {
    EXPECT_FALSE(runs_on(name).has_value()) << name;
    auto answer = dispatch(name, json::object());
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error(), "Command " + std::string(name) + " not found");
  }
}

TEST(DispatcherTest, TableNamesAreUniqueAndFindable) {
  std::set<std::string_view> names;
  for (const Command* command : all_commands()) {
    // insert reports false on a second copy of a name, which would leave find_command returning
    // only the first row.
    EXPECT_TRUE(names.insert(command->name).second) << command->name;
    EXPECT_EQ(find_command(command->name), command);
    // Every row needs a handler because dispatch calls it without checking.
    EXPECT_NE(command->handler, nullptr) << command->name;
  }
  EXPECT_EQ(runs_on("status"), RunsOn::kInline);
}

TEST(DispatcherTest, ArgumentsAreCheckedInTableOrder) {
  // No handler is set: only check_args reads this row, checking teamId, name and canManage in that
  // order.
  const Command command{
      .name = "update_thing",
      .args = {{"teamId", ArgKind::kText},
               {"name", ArgKind::kOptionalText},
               {"canManage", ArgKind::kOptionalFlag}},
  };
  struct Case {
    const char* args;
    std::optional<std::string> problem;
  };
  // Extra members such as "extra" are ignored, null args count as every key absent, and key names
  // are case-sensitive.
  const Case cases[] = {
      {R"({"teamId":"t"})", std::nullopt},
      {R"({"teamId":"t","name":null,"canManage":null})", std::nullopt},
      {R"({"teamId":"t","name":"n","canManage":false,"extra":[1]})", std::nullopt},
      {R"({})", "Command update_thing is missing the required key \"teamId\"."},
      {R"(null)", "Command update_thing is missing the required key \"teamId\"."},
      {R"({"teamId":null})", "Command update_thing: the key \"teamId\" must be a string."},
      {R"({"teamId":7})", "Command update_thing: the key \"teamId\" must be a string."},
      {R"({"teamId":"t","name":true})",
       "Command update_thing: the key \"name\" must be a string or null."},
      {R"({"teamId":"t","canManage":"yes"})",
       "Command update_thing: the key \"canManage\" must be true, false or null."},
      {R"({"teamId":"t","canManage":0})",
       "Command update_thing: the key \"canManage\" must be true, false or null."},
      // The first bad argument in table order decides, whatever the member order.
      {R"({"canManage":1,"name":2,"teamId":3})",
       "Command update_thing: the key \"teamId\" must be a string."},
      {R"({"canManage":1,"name":2})",
       "Command update_thing is missing the required key \"teamId\"."},
      {R"({"TeamId":"t"})", "Command update_thing is missing the required key \"teamId\"."},
      {R"(["t"])", "Command update_thing takes its arguments as a JSON object."},
      {R"("t")", "Command update_thing takes its arguments as a JSON object."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_args(command, json::parse(c.args)), c.problem) << c.args;
  }
}

TEST(DispatcherTest, ArgsReadTheDecodedValues) {
  // "b" is null, which reads as nullopt both as text and as a flag.
  json object = json::parse(R"({"a":"x","b":null,"c":true,"d":"secret"})");
  Args args(object);
  EXPECT_EQ(args.text("a"), "x");
  EXPECT_EQ(args.optional_text("a"), "x");
  EXPECT_EQ(args.optional_text("b"), std::nullopt);
  EXPECT_EQ(args.optional_text("zz"), std::nullopt);
  EXPECT_EQ(args.flag("c"), true);
  EXPECT_EQ(args.flag("b"), std::nullopt);
  EXPECT_EQ(args.secret_text("d").view(), "secret");
}

// The whole command table as the page sees it: names, argument keys and kinds in order, and
// where each body runs.
TEST(DispatcherTest, TableMatchesThePageContract) {
  using enum ArgKind;
  // Shared specs for the id arguments that many commands take first.
  const ArgSpec project{"projectId", kText}, team{"teamId", kText}, person{"personId", kText};
  const std::map<std::string_view, std::vector<ArgSpec>> expected = {
      {"setup", {{"email", kText}, {"relayUrl", kText}}},
      {"reset", {}},
      {"status", {}},
      {"set_relay_url", {{"relayUrl", kText}}},
      {"my_fingerprint", {}},
      {"list_projects", {}},
      {"project_detail", {project}},
      {"create_project", {{"name", kText}}},
      {"delete_project", {project}},
      {"set_key", {project, {"name", kText}, {"value", kText}}},
      {"delete_key", {project, {"name", kText}}},
      {"add_member", {project, {"email", kText}}},
      {"remove_member", {project, person}},
      {"import_env", {project, {"path", kText}}},
      {"export_env", {project, {"path", kText}}},
      {"list_teams", {}},
      {"team_members", {team}},
      {"update_team",
       {team,
        {"name", kOptionalText},
        {"membersCanManagePeople", kOptionalFlag},
        {"membersCanManageProjects", kOptionalFlag}}},
      {"invite_to_team", {team, {"email", kText}}},
      {"set_member_permissions",
       {team, person, {"canManagePeople", kOptionalFlag}, {"canManageProjects", kOptionalFlag}}},
      {"revoke_invite", {team, {"email", kText}}},
      {"set_my_name", {{"name", kText}}},
      {"reset_account", {}},
      {"delete_account", {}},
      {"account_deletion_preview", {}},
      {"leave_project", {project}},
      {"leave_team", {team}},
      {"list_invitations", {}},
      {"accept_invitation", {{"token", kText}}},
      {"decline_invitation", {{"invitationId", kText}}},
      {"check_update", {}},
      {"install_update", {}},
      {"restart_app", {}},
      {"open_download", {{"url", kText}}},
  };
  std::map<std::string_view, std::vector<ArgSpec>> actual;
  for (const Command* command : all_commands()) {
    // Specs are stored per name, so a duplicated name would keep only its last row here.
    actual[command->name] = command->args;
    // Only install_update runs on the background pool and only check_update concurrently; every
    // other command runs inline.
    const RunsOn expected = command->name == "install_update" ? RunsOn::kBackground
                            : command->name == "check_update" ? RunsOn::kConcurrent
                                                              : RunsOn::kInline;
    EXPECT_EQ(command->runs_on, expected) << command->name;
  }
  // One line per command, sorted by name through the map, for example "leave_team: teamId/0", with
  // each kind as its enum number (kText 0, kOptionalText 1, kOptionalFlag 2), so both argument
  // order and kinds are compared.
  auto render = [](const std::map<std::string_view, std::vector<ArgSpec>>& table) {
    std::string out;
    for (const auto& [name, args] : table) {
      out += std::string(name) + ":";
      for (const ArgSpec& arg : args) {
        out += " " + std::string(arg.key) + "/" + std::to_string(static_cast<int>(arg.kind));
      }
      out += "\n";
    }
    return out;
  };
  // Comparing rendered text lists every differing command at once, including a command present in
  // only one of the two tables.
  EXPECT_EQ(render(actual), render(expected));
}

TEST(DispatcherTest, BadArgumentsStopTheCallBeforeItsBody) {
  // Without "value" the call never reaches set_key's body (which would first ask for the
  // configuration and answer that this machine is not set up).
  auto answer = dispatch("set_key", json{{"projectId", "p"}, {"name", "N"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Command set_key is missing the required key \"value\".");
  // A null for an optional text argument passes the check.
  EXPECT_EQ(check_args(*find_command("update_team"), json{{"teamId", "t"}, {"name", nullptr}}),
            std::nullopt);
}

TEST(DispatcherTest, StatusIgnoresExtraMembersButNeedsAnObject) {
  // json() is null, which dispatch turns into an empty object before the handler runs.
  EXPECT_TRUE(dispatch("status", json::object({{"extra", 1}})).has_value());
  EXPECT_TRUE(dispatch("status", json()).has_value());
  // An array is refused before status runs.
  auto answer = dispatch("status", json::array());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Command status takes its arguments as a JSON object.");
}

}  // namespace
}  // namespace lockwell::commands
