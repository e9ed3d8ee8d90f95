#pragma once

// Test fixture for the command suites that run against a real lockwell-relay and the real
// keyring: registers people on the relay, keeps each one's identity and token in the keychain
// under their person id and their config.json in a temporary LOCKWELL_HOME, and switches the
// process between them. Test code only.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app/commands/caches.h"
#include "app/commands/invitations.h"
#include "app/commands/keychain_access.h"
#include "app/commands/teams.h"
#include "app/config/config.h"
#include "app/relay/path.h"
#include "app/relay/relay.h"
#include "core/base64.h"
#include "core/identity.h"
#include "tests/support/relay_process.h"
#include "tests/support/temp_folder.h"

namespace lockwell::commands::testing {

struct TestPerson {
  std::string email;
  std::string id;
  std::string token;
  std::filesystem::path home;
  core::Identity identity;
  std::string public_key() const { return identity.recipient().as_str(); }
};

class RelayAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new test::RelayProcess(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  void SetUp() override {
    not_set_up_ = root_ / "nobody";
    std::filesystem::create_directories(not_set_up_);
    ::setenv("LOCKWELL_HOME", not_set_up_.c_str(), 1);
    clear_caches();
  }

  void TearDown() override {
    for (const TestPerson& p : people_) {
      (void)keychain().delete_identity(p.id);
      (void)keychain().delete_token(p.id);
    }
    clear_caches();
    ::unsetenv("LOCKWELL_HOME");
  }

  const std::string& base_url() const { return relay_->base_url(); }

  // Registers a fresh address made from name ("owner" gives "owner.7@example.com"; the relay
  // outlives each test) and sets this process up as that person.
  TestPerson& person(const std::string& name) {
    static int serial = 0;
    const std::string email = name + "." + std::to_string(++serial) + "@example.com";
    TestPerson& p = people_.emplace_back(
        TestPerson{email, "", "", root_ / ("home-" + std::to_string(people_.size())),
                   core::Identity::generate()});
    auto registration = relay_client::register_person(base_url(), email, p.public_key());
    if (!registration) throw std::runtime_error("registration: " + registration.error().message);
    p.id = registration->person.id;
    p.token = std::string(registration->token.view());
    EXPECT_TRUE(keychain().store(p.id, p.identity).has_value());
    EXPECT_TRUE(keychain().store_token(p.id, p.token).has_value());
    std::filesystem::create_directories(p.home);
    ::setenv("LOCKWELL_HOME", p.home.c_str(), 1);
    EXPECT_TRUE(
        config::save(config::Config{p.id, email, base_url(), p.public_key(), {}, {}}).has_value());
    act_as(p);
    return p;
  }

  // This process becomes p: their config.json, empty caches.
  void act_as(const TestPerson& p) {
    ::setenv("LOCKWELL_HOME", p.home.c_str(), 1);
    clear_caches();
  }

  // This process has no configuration at all.
  void act_as_nobody() {
    ::setenv("LOCKWELL_HOME", not_set_up_.c_str(), 1);
    clear_caches();
  }

  // Brings p into team the way people do it: admin invites p's address (invite_to_team), p
  // accepts with the mailed link (accept_invitation). Nothing when p is in the team already.
  // Ends acting as admin.
  void bring_into_team(const TestPerson& admin, const std::string& team, const TestPerson& p) {
    act_as(admin);
    auto invited = invite_to_team(team, p.email);
    if (!invited && invited.error() == "That address belongs to someone already in this team.") {
      return;
    }
    ASSERT_TRUE(invited.has_value()) << invited.error();
    act_as(p);
    auto accepted = accept_invitation((*invited)["link"].get<std::string>());
    EXPECT_TRUE(accepted.has_value()) << accepted.error();
    act_as(admin);
  }

  // A client with p's token, for what the commands cannot do: reading what the relay stores,
  // crafting values.
  relay_client::Relay client_of(const TestPerson& p) const {
    return relay_client::Relay(base_url(), core::SecretString(p.token));
  }

  static std::string project_path(const std::string& project_id) {
    return "/projects/" + relay_client::encode_path_value(project_id);
  }

  // Stores a ciphertext made by the test under name (a path segment, already encoded), as a
  // client would: at the project's version read just before. False when the relay refuses.
  bool put_ciphertext(const TestPerson& p, const std::string& project_id,
                      const std::string& encoded_name, const std::string& ciphertext) {
    const relay_client::Relay client = client_of(p);
    auto detail = client.get(project_path(project_id));
    if (!detail) return false;
    nlohmann::json version = (*detail)["project"]["encryption_version"];
    return client
        .put(project_path(project_id) + "/keys/" + encoded_name,
             {{"ciphertext", ciphertext}, {"expected_version", version}})
        .has_value();
  }

  // The stored values as the relay lists them.
  nlohmann::ordered_json stored_keys(const TestPerson& p, const std::string& project_id) {
    auto reply = client_of(p).get(project_path(project_id) + "/keys");
    EXPECT_TRUE(reply.has_value());
    return reply ? (*reply)["keys"] : nlohmann::ordered_json();
  }

  // Debian's age decrypting ciphertext_b64 with identity; nullopt when it refuses.
  std::optional<std::string> age_decrypt(const std::string& ciphertext_b64,
                                         const core::Identity& identity) {
    const auto key_file = root_ / "age-identity.txt";
    const auto in_file = root_ / "value.age";
    {
      std::ofstream key(key_file);
      key << identity.expose_secret().view() << "\n";
    }
    std::filesystem::permissions(
        key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto raw = core::base64_decode(ciphertext_b64);
    EXPECT_TRUE(raw.has_value());
    std::ofstream(in_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw->data()),
               static_cast<std::streamsize>(raw->size()));
    const std::string command =
        "age -d -i '" + key_file.string() + "' '" + in_file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      out.append(buffer, n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(key_file);
    if (status != 0) return std::nullopt;
    return out;
  }

  static inline test::RelayProcess* relay_ = nullptr;
  test::TempFolder folder_{"cmd"};
  const std::filesystem::path root_ = folder_.path();
  std::filesystem::path not_set_up_;
  std::deque<TestPerson> people_;
};

}  // namespace lockwell::commands::testing
