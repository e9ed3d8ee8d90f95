// The projects screen's commands against a real relay and the real keyring.
#include <gtest/gtest.h>

#include <set>

#include "app/commands/dispatcher.h"
#include "app/commands/projects.h"
#include "core/age.h"
#include "tests/support/relay_account_fixture.h"

namespace lockwell::commands {
namespace {

using nlohmann::ordered_json;
using testing::TestPerson;

// Exact text expected when the project's private key is gone from the keychain;
// ProjectWithoutValuesStillNeedsThePrivateKey compares it character for character.
constexpr std::string_view kPrivateKeyMissing =
    "Your private key is not in this Mac's Keychain. There is no recovery path by design - ask a "
    "project member to re-invite you.";
// Exact text the read commands give when the relay refuses the saved token; set_key is expected to
// show a different, unexplained message instead.
constexpr std::string_view kUnknownAccount =
    "This relay doesn't recognise your account.\n\nIt was probably restarted with empty storage. "
    "Your key is still safe in your Keychain, but you'll need to register again.";

class ProjectsRelayTest : public testing::RelayAccountTest {
 protected:
  // Creates a project through create_project and returns its id. A failure is recorded without
  // stopping the test, and an empty id is returned so that later calls fail on their own.
  std::string new_project(const std::string& name) {
    auto created = create_project(name);
    EXPECT_TRUE(created.has_value()) << created.error();
    return created ? (*created)["project"]["id"].get<std::string>() : "";
  }
  // Finds a key entry by name with a linear search and returns a pointer into detail, so the
  // pointer is valid only while detail lives. The tests dereference it without checking, so every
  // name they look up must be present.
  static const ordered_json* entry(const ordered_json& detail, const std::string& name) {
    for (const auto& e : detail["keys"]) {
      if (e["name"] == name) return &e;
    }
    return nullptr;
  }
};

// No person() is set up here, so every command must answer with the set-up sentence before it
// looks at its arguments: the blank project name and the made-up project id would otherwise bring
// their own refusals.
TEST_F(ProjectsRelayTest, EveryCommandNeedsTheAccount) {
  const std::vector<std::pair<const char*, nlohmann::json>> calls = {
      {"list_projects", {}},
      {"create_project", {{"name", "   "}}},
      {"project_detail", {{"projectId", "p"}}},
      {"delete_project", {{"projectId", "p"}}},
      {"set_key", {{"projectId", "p"}, {"name", "A"}, {"value", "1"}}},
      {"delete_key", {{"projectId", "p"}, {"name", "A"}}},
  };
  for (const auto& [name, args] : calls) {
    auto answer = dispatch(name, args);
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error(), "Not set up on this Mac yet.") << name;
  }
}

TEST_F(ProjectsRelayTest, ValuesRoundTripThroughTheRelay) {
  const TestPerson& me = person("owner");
  // Leading and trailing blanks, including the tab, are trimmed: "  Billing API \t" is stored as
  // "Billing API".
  auto created = dispatch("create_project", {{"name", "  Billing API \t"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ((*created)["project"]["name"], "Billing API");
  const std::string id = (*created)["project"]["id"];

  // The ideographic space U+3000 also counts as blank, so the name check is not limited to ASCII
  // whitespace.
  auto blank = create_project(" \u3000 ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "Give the project a name.");

  // These cover a blank and a slash inside a name, an empty value and non-ASCII text. Each pair is
  // copied into the structured binding.
  for (auto [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"DATABASE_URL", "postgres://u:p@h/db"},
                                                        {"with blank", "a b"},
                                                        {"with/slash", "x"},
                                                        {"EMPTY", ""},
                                                        {"UNICODE", "grüße ✓"}}) {
    auto put = dispatch("set_key", {{"projectId", id}, {"name", name}, {"value", value}});
    ASSERT_TRUE(put.has_value()) << name << ": " << put.error();
  }
  // A value the relay holds for this project but that was encrypted to someone else's key.
  const core::Identity stranger = core::Identity::generate();
  const std::vector<core::Recipient> strangers{stranger.recipient()};
  const std::string secret = "theirs";
  auto foreign = core::encrypt_to_b64(
      std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), strangers);
  // put_ciphertext stores the raw ciphertext directly and skips set_key, so the relay holds a
  // value the owner cannot open.
  ASSERT_TRUE(put_ciphertext(me, id, "FOREIGN", *foreign));

  auto listed = dispatch("list_projects", {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["projects"].size(), 1u);
  EXPECT_EQ((*listed)["projects"][0]["id"], id);

  auto detail = dispatch("project_detail", {{"projectId", id}});
  ASSERT_TRUE(detail.has_value()) << detail.error();
  EXPECT_EQ((*detail)["me"], me.id);
  EXPECT_EQ((*detail)["project"]["id"], id);
  EXPECT_EQ((*detail)["members"][0]["person_id"], me.id);
  // The project's encryption version must come back as a value, not null.
  EXPECT_FALSE((*detail)["encryption_version"].is_null());
  std::vector<std::string> members;
  // ordered_json keeps the order of insertion, so the member names are checked in this exact
  // order.
  for (const auto& [k, _] : detail->items()) members.push_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"project", "members", "keys", "encryption_version", "me"}));
  // 6 is the five values written with set_key plus FOREIGN.
  ASSERT_EQ((*detail)["keys"].size(), 6u);
  EXPECT_EQ((*entry(*detail, "with blank"))["value"], "a b");
  EXPECT_EQ((*entry(*detail, "with/slash"))["value"], "x");
  EXPECT_EQ((*entry(*detail, "EMPTY"))["value"], "");
  EXPECT_EQ((*entry(*detail, "UNICODE"))["value"], "grüße ✓");
  EXPECT_TRUE((*entry(*detail, "DATABASE_URL"))["updated_at"].is_string());
  // A value the member cannot decrypt is listed with readable false and a null value; the whole
  // detail still succeeds.
  const ordered_json& unreadable = *entry(*detail, "FOREIGN");
  EXPECT_EQ(unreadable["readable"], false);
  EXPECT_TRUE(unreadable["value"].is_null());

  // What the relay stores opens with Debian's age for the member and for nobody else.
  for (const auto& stored : stored_keys(me, id)) {
    // FOREIGN is skipped because only the stranger can open it. Every other stored ciphertext must
    // open to the value that project_detail reported.
    if (stored["name"] == "FOREIGN") continue;
    EXPECT_EQ(age_decrypt(stored["ciphertext"], me.identity),
              (*entry(*detail, stored["name"]))["value"].get<std::string>());
    EXPECT_EQ(age_decrypt(stored["ciphertext"], stranger), std::nullopt);
  }

  ASSERT_TRUE(dispatch("delete_key", {{"projectId", id}, {"name", "with/slash"}}).has_value());
  // 6 minus the deleted "with/slash" leaves 5.
  EXPECT_EQ((*project_detail(id))["keys"].size(), 5u);

  auto deleted = dispatch("delete_project", {{"projectId", id}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ((*deleted)["deleted"]["name"], "Billing API");
  EXPECT_EQ((*list_projects())["projects"].size(), 0u);
}

// Names that an HTTP client or router could take for path syntax: each must be stored, read
// and deleted as the one value it names, never another resource of the project.
TEST_F(ProjectsRelayTest, EveryNameStaysInsideItsOwnPathSegment) {
  // Called only for its effect of setting up the account; the returned person is not needed.
  person("owner");
  const std::string id = new_project("Odd names");
  // These names look like path steps, a query, a fragment or percent-encoded dots. KEEP is never
  // deleted, so it shows that no other delete removed it as a side effect.
  const std::vector<std::string> names = {".", "..", "a/../b", "./x", "?q=1#f", "%2E%2E", "KEEP"};
  // Line breaks are refused before any request (older values named so are deleted through the
  // command line's suite, cli_relay_test).
  for (const std::string name : {"line\nfeed", "carriage\rreturn", "\r\n", "..\n"}) {
    auto refused =
        dispatch("set_key", {{"projectId", id}, {"name", name}, {"value", "value of " + name}});
    // Wrapping the name in json prints it escaped, so a control character shows up readably in a
    // failure message.
    ASSERT_FALSE(refused.has_value()) << nlohmann::json(name);
    EXPECT_EQ(refused.error(),
              "A value's name must be one line of UTF-8 text without control characters or "
              "characters that change the direction of text.");
  }
  // Re-reads the project and checks that each value is still "value of " plus its own name, which
  // catches one name overwriting another. It returns the set of names found.
  auto stored = [&] {
    std::set<std::string> out;
    auto detail = project_detail(id);
    EXPECT_TRUE(detail.has_value()) << detail.error();
    if (!detail) return out;
    for (const auto& e : (*detail)["keys"]) {
      EXPECT_EQ(e["value"], "value of " + e["name"].get<std::string>());
      out.insert(e["name"].get<std::string>());
    }
    return out;
  };

  for (const std::string& name : names) {
    auto put =
        dispatch("set_key", {{"projectId", id}, {"name", name}, {"value", "value of " + name}});
    ASSERT_TRUE(put.has_value()) << nlohmann::json(name) << ": " << put.error();
  }
  // The set of names expected to remain; it shrinks by one after each delete.
  std::set<std::string> left(names.begin(), names.end());
  EXPECT_EQ(stored(), left);

  for (const std::string& name : names) {
    if (name == "KEEP") continue;
    auto removed = dispatch("delete_key", {{"projectId", id}, {"name", name}});
    ASSERT_TRUE(removed.has_value()) << nlohmann::json(name) << ": " << removed.error();
    left.erase(name);
    EXPECT_EQ(stored(), left) << "after deleting " << nlohmann::json(name);
  }
  // The project itself must survive every delete, including the deletes of "." and "..".
  EXPECT_EQ((*list_projects())["projects"].size(), 1u);
}

TEST_F(ProjectsRelayTest, ProjectWithoutValuesStillNeedsThePrivateKey) {
  const TestPerson& me = person("nokey");
  const std::string id = new_project("Empty");
  auto detail = project_detail(id);
  ASSERT_TRUE(detail.has_value()) << detail.error();
  // A project with no values yields an empty array, not null.
  EXPECT_EQ((*detail)["keys"], ordered_json::array());

  // Caches are cleared and the identity is removed before reading again. The empty project must
  // still fail, so the key check does not depend on there being any values to decrypt.
  clear_caches();
  ASSERT_TRUE(keychain().delete_identity(me.id).has_value());
  detail = project_detail(id);
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error(), kPrivateKeyMissing);
}

TEST_F(ProjectsRelayTest, RelayFailuresAreExplainedOrShownPerCommand) {
  const TestPerson& me = person("stale");
  const std::string id = new_project("P");

  // A relay that no longer knows the token: explained where the page offers "Register again".
  ASSERT_TRUE(config::save(config::Config{
      me.id, me.email, base_url(), me.public_key(), std::string("unknown-token"), {}}));
  EXPECT_EQ(list_projects().error(), kUnknownAccount);
  EXPECT_EQ(project_detail(id).error(), kUnknownAccount);
  EXPECT_EQ(delete_project(id).error(), kUnknownAccount);
  // set_key passes the relay's own message through instead of the explained sentence; the test
  // only requires that it is not empty.
  const auto raw = set_key(id, "A", core::SecretString("1"));
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error(), kUnknownAccount);
  EXPECT_FALSE(raw.error().empty());

  // An unreachable relay: the blank-name check comes before any request.
  ASSERT_TRUE(
      config::save(config::Config{me.id, me.email, "http://127.0.0.1:9", me.public_key(), {}, {}}));
  // The blank-name check answers before any connection is tried, so it keeps its usual sentence
  // even with an unreachable relay.
  EXPECT_EQ(create_project("  ").error(), "Give the project a name.");
  EXPECT_TRUE(
      create_project("X").error().starts_with("Can't reach the relay at http://127.0.0.1:9."));
}

TEST_F(ProjectsRelayTest, UnknownProjectIsTheRelaysRefusal) {
  person("lost");
  // Both commands must fail with some message from the relay; the exact text is not pinned down.
  for (const auto& answer : {project_detail("no-such-project"),
                             set_key("no-such-project", "A", core::SecretString("1"))}) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
  }
}

}  // namespace
}  // namespace lockwell::commands
