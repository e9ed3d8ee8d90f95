// Value writes racing membership changes, against a real relay, the real keyring and Debian's
// age. A value is written by one member while the owner removes another: the removed person
// must never be able to open it, and no membership change may overwrite a newer value with the
// old plaintext it re-encrypted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "app/commands/env_import_export.h"
#include "app/commands/membership.h"
#include "app/commands/projects.h"
#include "app/commands/teams.h"
#include "app/commands/value_writes.h"
#include "core/age.h"
#include "tests/support/relay_account_fixture.h"

namespace lockwell::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::TestPerson;

class ValueWritesRelayTest : public testing::RelayAccountTest {
 protected:
  void TearDown() override {
    set_before_value_write_hook({});
    RelayAccountTest::TearDown();
  }

  // owner's project with writer and leaver on it (both in owner's team) and one value "OLD".
  std::string three_member_project(const TestPerson& owner, const TestPerson& writer,
                                   const TestPerson& leaver) {
    act_as(owner);
    auto created = create_project("Shared " + std::to_string(people_.size()));
    EXPECT_TRUE(created.has_value());
    const std::string id = (*created)["project"]["id"];
    const std::string team = (*list_teams())["teams"][0]["id"];
    for (const TestPerson* mate : {&writer, &leaver}) {
      bring_into_team(owner, team, *mate);
      auto added = add_member(id, mate->email);
      EXPECT_TRUE(added.has_value()) << added.error();
    }
    EXPECT_TRUE(set_key(id, "OLD", core::SecretString("old")).has_value());
    return id;
  }

  // What each value opens to with identity (Debian's age), by name.
  std::map<std::string, std::optional<std::string>> opened_by(const TestPerson& reader,
                                                              const std::string& id,
                                                              const core::Identity& identity) {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& item : stored_keys(reader, id)) {
      out[item["name"]] = age_decrypt(item["ciphertext"], identity);
    }
    return out;
  }

  // A membership change made by hand with owner's key, as remove_member / add_member would
  // send it: every value re-encrypted to `to`, at the version read together with the values.
  struct Prepared {
    json version;
    json keys = json::object();
  };
  Prepared prepare(const TestPerson& owner, const std::string& id,
                   std::vector<core::Recipient> to) {
    std::sort(to.begin(), to.end());
    Prepared out;
    auto reply = client_of(owner).get(project_path(id) + "/keys");
    EXPECT_TRUE(reply.has_value());
    if (!reply) return out;
    out.version = json((*reply)["encryption_version"]);
    for (const auto& item : (*reply)["keys"]) {
      auto plain = core::decrypt_from_b64(item["ciphertext"].get<std::string>(), owner.identity);
      EXPECT_TRUE(plain.has_value());
      if (!plain) continue;
      out.keys[item["name"].get<std::string>()] =
          *core::encrypt_to_b64(std::as_const(*plain).span(), to);
    }
    return out;
  }
};

// The removal lands between the writer's reading of the members and the upload: the relay
// refuses the upload, the writer reads the members again and stores a value only the remaining
// members open.
TEST_F(ValueWritesRelayTest, ARemovedMemberCannotOpenAValueWrittenDuringTheRemoval) {
  for (const char* command : {"set_key", "import_env"}) {
    const TestPerson& owner = person("owner");
    const TestPerson& writer = person("writer");
    const TestPerson& leaver = person("leaver");
    const std::string id = three_member_project(owner, writer, leaver);

    int writes = 0;
    set_before_value_write_hook([&] {
      if (++writes != 1) return;
      act_as(owner);
      auto removed = remove_member(id, leaver.id);
      EXPECT_TRUE(removed.has_value()) << removed.error();
      act_as(writer);
    });
    act_as(writer);
    if (std::string(command) == "set_key") {
      auto stored = set_key(id, "NEW", core::SecretString("written during the removal"));
      ASSERT_TRUE(stored.has_value()) << stored.error();
      EXPECT_TRUE((*stored)["encryption_version"].is_number_integer());
    } else {
      const auto file = root_ / "during.env";
      std::ofstream(file) << "NEW=written during the removal\nSECOND=also\n";
      auto imported = import_env(id, file.string());
      ASSERT_TRUE(imported.has_value()) << imported.error();
    }
    set_before_value_write_hook({});
    EXPECT_EQ(writes, std::string(command) == "set_key" ? 2 : 3) << command;

    for (const auto& [name, plain] : opened_by(owner, id, leaver.identity)) {
      EXPECT_EQ(plain, std::nullopt) << command << ": the removed member opens " << name;
    }
    const auto opened = opened_by(owner, id, writer.identity);
    EXPECT_EQ(opened.at("NEW"), "written during the removal") << command;
    EXPECT_EQ(opened_by(owner, id, owner.identity).at("NEW"), "written during the removal");
  }
}

// The owner prepared a removal (re-encrypting the values as they were) before a member changed
// or deleted a value: the removal is refused instead of bringing the old value back, and done
// again it keeps the new state.
TEST_F(ValueWritesRelayTest, AMembershipChangePreparedBeforeAnEditNeverUndoesIt) {
  for (const char* edit : {"set_key", "delete_key"}) {
    const TestPerson& owner = person("owner");
    const TestPerson& writer = person("writer");
    const TestPerson& leaver = person("leaver");
    const std::string id = three_member_project(owner, writer, leaver);
    const Prepared prepared =
        prepare(owner, id, {owner.identity.recipient(), writer.identity.recipient()});

    act_as(writer);
    auto edited = std::string(edit) == "set_key" ? set_key(id, "OLD", core::SecretString("new"))
                                                 : delete_key(id, "OLD");
    ASSERT_TRUE(edited.has_value()) << edited.error();

    auto late = client_of(owner).delete_with_body(
        project_path(id) + "/members/" + relay_client::encode_path_value(leaver.id),
        {{"expected_version", prepared.version}, {"keys", prepared.keys}});
    ASSERT_FALSE(late.has_value()) << edit;
    EXPECT_EQ(late.error().code, "version_conflict") << edit;

    act_as(owner);
    auto removed = remove_member(id, leaver.id);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    const auto opened = opened_by(owner, id, writer.identity);
    if (std::string(edit) == "set_key") {
      EXPECT_EQ(opened, (std::map<std::string, std::optional<std::string>>{{"OLD", "new"}}));
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
}

// Random timing: a member keeps writing while the owner removes and re-adds a third person by
// hand, retrying on refusals. Whatever the interleaving, every value ends with exactly what was
// written last, open to every member and to nobody else.
TEST_F(ValueWritesRelayTest, RandomTimingNeverLeaksOrLosesAValue) {
  const TestPerson& owner = person("owner");
  const TestPerson& writer = person("writer");
  const TestPerson& leaver = person("leaver");
  const std::string id = three_member_project(owner, writer, leaver);
  const std::string leaver_path =
      project_path(id) + "/members/" + relay_client::encode_path_value(leaver.id);

  constexpr int kRounds = 40;
  std::atomic<bool> writing{true};
  std::thread membership([&] {
    std::mt19937 random(12345);
    bool member = true;
    int changes = 0;
    while (writing.load() || member) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      std::vector<core::Recipient> to{owner.identity.recipient(), writer.identity.recipient()};
      if (!member) to.push_back(leaver.identity.recipient());
      const Prepared p = prepare(owner, id, to);
      const relay_client::Relay client = client_of(owner);
      auto answer =
          member
              ? client.delete_with_body(leaver_path,
                                        {{"expected_version", p.version}, {"keys", p.keys}})
              : client.post(
                    project_path(id) + "/members",
                    {{"person_id", leaver.id}, {"expected_version", p.version}, {"keys", p.keys}});
      if (answer) {
        member = !member;
        ++changes;
      } else {
        EXPECT_TRUE(answer.error().code == "version_conflict" ||
                    answer.error().code == "incomplete_reencryption")
            << answer.error().code;
      }
    }
    EXPECT_GT(changes, 0);
  });

  // A write retries once by itself; when the members changed again during the retry, the
  // writer is told so and tries again, as a person would.
  const auto write = [&](const std::string& name, const std::string& value) {
    for (;;) {
      auto stored = set_key(id, name, core::SecretString(value));
      if (stored) return;
      ASSERT_EQ(stored.error(),
                "The project's members changed while this value was being encrypted. Nothing "
                "was saved - try again.");
    }
  };
  act_as(writer);
  for (int i = 0; i < kRounds; ++i) {
    const std::string value = "round " + std::to_string(i);
    write("V" + std::to_string(i % 5), value);
    write("LATEST", value);
  }
  writing = false;
  membership.join();

  // The leaver ends removed: they open nothing; the members open the last value of each name.
  std::map<std::string, std::optional<std::string>> expected{{"OLD", "old"},
                                                             {"LATEST", "round 39"}};
  for (int i = kRounds - 5; i < kRounds; ++i) {
    expected["V" + std::to_string(i % 5)] = "round " + std::to_string(i);
  }
  EXPECT_EQ(opened_by(owner, id, owner.identity), expected);
  EXPECT_EQ(opened_by(owner, id, writer.identity), expected);
  for (const auto& [name, plain] : opened_by(owner, id, leaver.identity)) {
    EXPECT_EQ(plain, std::nullopt) << name;
  }
}

}  // namespace
}  // namespace lockwell::commands
