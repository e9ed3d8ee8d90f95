// The account commands without a relay: argument checks, fingerprints, set_relay_url and the
// local half of reset, over the in-memory secret store. The flows with a real relay and the
// real keyring are in account_relay_test.cpp.
#include "app/commands/account.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/commands/caches.h"
#include "app/commands/dispatcher.h"
#include "app/commands/keychain_access.h"
#include "app/config/config.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/temp_folder.h"

namespace lockwell::commands {
namespace {

namespace fs = std::filesystem;

// Nothing listens here, so a request would come back "unreachable" at once.
constexpr char kDeadRelay[] = "http://127.0.0.1:9";

// Answers one HTTP request on 127.0.0.1 with a fixed JSON reply and keeps what it received.
// For refusals a correct relay does not produce in a reachable state.
class OneReplyServer {
 public:
  // The value-initialized address leaves the port at zero, so bind takes any free loopback port
  // and getsockname reads back the one chosen, which base_url reports. The thread that answers
  // starts here, before the constructor returns, so the server is already listening when a test
  // sends its request. The backlog of 1 and the single accept mean one connection is ever served.
  OneReplyServer(int status, std::string body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    port_ = ntohs(addr.sin_port);
    // The body is moved into the thread's lambda, so the reply text lives as long as the thread.
    // received_ is written only by this thread; the tests read it after reset() has returned,
    // which is after this thread wrote the reply.
    thread_ = std::thread([this, status, body = std::move(body)] {
      const int client = ::accept(fd_, nullptr, nullptr);
      // When the destructor shuts the listening socket down before any request came, accept fails
      // and the thread ends without replying, so join cannot hang.
      if (client < 0) return;
      char buffer[4096];
      // Headers, then a body as long as Content-Length says (the requests here are tiny).
      while (received_.find("\r\n\r\n") == std::string::npos ||
             received_.size() < received_.find("\r\n\r\n") + 4 + content_length()) {
        // The loop stops once the headers have ended and the body has reached Content-Length. For
        // example, if "\r\n\r\n" starts at index 100 and Content-Length is 2 (the "{}" body),
        // reading stops once 106 bytes have arrived. A read of 0 or less means the client closed
        // the connection or the read failed, and the loop ends with what arrived.
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      // The reason phrase is a fixed "X" whatever the status. The tests look only at the status
      // code and the body. Connection: close together with closing the socket marks the end of the
      // reply.
      const std::string reply =
          "HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(client, reply.data(), reply.size());
      ::close(client);
    });
  }
  // shutdown wakes an accept that is still waiting, so join returns even when no request ever
  // came. fd_ is closed only after join, because the thread may still be using it until then.
  ~OneReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The whole request as received; read after the reply was given.
  const std::string& received() const { return received_; }

 private:
  // Parses the number after the first "Content-Length: " (16 characters); stoul stops at the "\r"
  // that follows it. Until that header has arrived, or if it is spelled differently, the answer is
  // 0, so the read loop then waits only for the end of the headers.
  std::size_t content_length() const {
    const auto at = received_.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(received_.substr(at + 16));
  }
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

// Each test gets its own home folder through LOCKWELL_HOME, a default relay where nothing listens,
// and an in-memory secret store in place of the keychain.
class AccountTest : public ::testing::Test {
 protected:
  // The caches are cleared after the memory store is installed, so an identity or token cached by
  // an earlier test is never handed out in this one.
  void SetUp() override {
    ::setenv("LOCKWELL_HOME", home_.c_str(), 1);
    ::setenv("LOCKWELL_RELAY", "http://127.0.0.1:9/default", 1);
    auto store = std::make_unique<testing::MemorySecretStore>();
    store_ = store.get();
    // install_secret_store hands back the store it replaces; TearDown puts that store back.
    previous_ = install_secret_store(std::move(store));
    clear_caches();
  }
  // The caches are emptied before the previous store returns, so entries read from the memory
  // store do not outlive the test.
  void TearDown() override {
    clear_caches();
    install_secret_store(std::move(previous_));
    ::unsetenv("LOCKWELL_HOME");
    ::unsetenv("LOCKWELL_RELAY");
  }

  // Writes config.json with no token, so the token has to come from the keychain. It returns the
  // saved configuration so tests can compare config::load() against it.
  config::Config configured(std::string person_id = "p1") {
    config::Config config{.person_id = std::move(person_id),
                          .email = "ann@example.org",
                          .relay_url = kDeadRelay,
                          .public_key = "age1exampleexample",
                          .token = std::nullopt,
                          .update_manifest = "https://updates.test/m.json"};
    EXPECT_TRUE(config::save(config).has_value());
    return config;
  }

  // folder_ must stay declared before home_: members are built in declaration order, and home_ is
  // copied from folder_'s path.
  test::TempFolder folder_{"account"};
  const fs::path home_ = folder_.path();
  testing::MemorySecretStore* store_ = nullptr;
  std::unique_ptr<core::SecretStore> previous_;
};

// "abc" pins the digest to a known value, and the regex checks the shape of a real key's
// fingerprint. The trailing space changes the result, which shows the input is not trimmed.
TEST(Fingerprint, KnownValueAndShape) {
  EXPECT_EQ(fingerprint("abc"), "BA78-16BF-8F01-CFEA");
  const std::string key = core::Identity::generate().recipient().as_str();
  EXPECT_TRUE(std::regex_match(fingerprint(key), std::regex("[0-9A-F]{4}(-[0-9A-F]{4}){3}")));
  EXPECT_NE(fingerprint(key + " "), fingerprint(key));
}

// Neither command may create config.json on its way to failing.
TEST_F(AccountTest, WithoutConfigurationTheCommandsSaySo) {
  EXPECT_EQ(my_fingerprint().error(), "Not set up on this Mac yet.");
  EXPECT_EQ(set_relay_url("http://x").error(), "Not set up on this Mac yet.");
  EXPECT_FALSE(fs::exists(config::config_path()));
}

// The stored key is fingerprinted as it is, trailing space included. A configuration without a
// public key gets its own error, not the not-set-up one.
TEST_F(AccountTest, MyFingerprintUsesTheStoredKeyAsIs) {
  config::Config config = configured();
  EXPECT_EQ(my_fingerprint(), fingerprint("age1exampleexample"));
  config.public_key = "age1exampleexample ";
  ASSERT_TRUE(config::save(config));
  EXPECT_EQ(my_fingerprint(), fingerprint("age1exampleexample "));
  config.public_key = std::nullopt;
  ASSERT_TRUE(config::save(config));
  EXPECT_EQ(my_fingerprint().error(), "No public key recorded for this Mac.");
}

// Every address here lacks an "@" once trimmed, including blank and whitespace-only ones.
TEST_F(AccountTest, SetupRefusesAddressesWithoutAtSign) {
  for (const char* email : {"", "   ", "ann.example.org", "\t\n", "\xe2\x80\x83"}) {
    auto result = setup(email, kDeadRelay);
    ASSERT_FALSE(result) << email;
    // Had it been sent, the answer would be the unreachable message instead.
    EXPECT_EQ(result.error(), "That doesn't look like an email address.");
  }
  EXPECT_FALSE(fs::exists(config::config_path()));
}

// The email differs only in ASCII case and surrounding spaces, and the relay has an extra "//"
// that trimming removes, so the configured account matches.
TEST_F(AccountTest, SetupAnswersAtOnceWhenAlreadySetUp) {
  configured();
  cache_token("p1", core::SecretString("cached"));
  // Same email in another case and the relay as configured: no key made, nothing sent (the
  // relay is dead), the caches emptied.
  auto result = setup("  ANN@Example.ORG ", std::string(kDeadRelay) + "//");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->ready);
  EXPECT_EQ(result->person_id, "p1");
  EXPECT_EQ(cached_token("p1"), std::nullopt);

  // Another relay, or no public key: registers again (and here fails to reach the relay).
  auto elsewhere = setup("ann@example.org", "http://127.0.0.1:9/other");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(),
            "Can't reach the relay at http://127.0.0.1:9/other.\n\nStart it with:  lockwell-relay");
  // With the public key removed, the early answer no longer applies, and setup tries the dead
  // relay again.
  config::Config no_key = *config::load();
  no_key.public_key = std::nullopt;
  ASSERT_TRUE(config::save(no_key));
  EXPECT_FALSE(setup("ann@example.org", kDeadRelay));
}

// Blank input falls back to the default relay, which SetUp set through LOCKWELL_RELAY.
TEST_F(AccountTest, SetupWithEmptyRelayUsesTheDefault) {
  auto result = setup("ann@example.org", "  ");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Can't reach the relay at http://127.0.0.1:9/default.\n\nStart it with:  "
            "lockwell-relay");
}

// Every trailing "/" is stripped, so "///" is stored as empty. The token kept in config.json and
// the cached token both survive every case.
TEST_F(AccountTest, SetRelayUrlChangesOnlyTheRelay) {
  config::Config config = configured();
  config.token = "legacy-token";
  ASSERT_TRUE(config::save(config));
  cache_token("p1", core::SecretString("cached"));

  const struct {
    const char* in;
    const char* stored;
  } cases[] = {{"  https://relay.test//  ", "https://relay.test"},
               {"https://relay.test/base/", "https://relay.test/base"},
               {"///", ""},
               {"", ""}};
  for (const auto& c : cases) {
    auto result = set_relay_url(c.in);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->relay_url, c.stored);
    config::Config expected = config;
    expected.relay_url = c.stored;
    EXPECT_EQ(config::load(), expected) << c.in;
  }
  EXPECT_EQ(cached_token("p1")->view(), "cached");
}

// With no configuration, reset reads no keychain item and still answers a status carrying the
// default relay.
TEST_F(AccountTest, ResetWithoutConfigurationTouchesNothingElse) {
  auto result = reset();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(to_json(*result).dump(),
            R"({"status":{"ready":false,"email":null,"person_id":null,"public_key":null,)"
            R"("relay_url":"http://127.0.0.1:9/default"},"warning":null})");
  EXPECT_EQ(store_->reads(), 0);

  // An unreadable file counts as no configuration, and goes.
  std::ofstream(config::config_path()) << "not json";
  ASSERT_TRUE(reset());
  EXPECT_FALSE(fs::exists(config::config_path()));
  EXPECT_EQ(store_->reads(), 0);
}

// A missing identity item produces the identity warning even when the token item is missing too
// (case p4). Person ids are shell-quoted in the hint: a single quote becomes '\'' inside single
// quotes.
TEST_F(AccountTest, ResetWarnsAboutKeychainItemsItCouldNotRemove) {
  // The relay cannot be reached, so nothing was released and the warnings do not say so.
  const std::string identity_warning =
      "This Mac's key could not be removed from the Keychain (keychain: The specified item "
      "could not be found in the keychain.). Remove it with:\n\n  secret-tool clear service "
      "dev.lockwell.identity account ";
  const std::string token_warning =
      "This Mac's key was removed, but the stored relay token could not be deleted. Remove "
      "it with:\n\n  secret-tool clear service dev.lockwell.token account ";
  const struct {
    const char* person_id;
    bool identity;
    bool token;
    std::optional<std::string> warning;
  } cases[] = {
      {"p1", true, true, std::nullopt},
      {"p2", false, true, identity_warning + "p2"},
      {"p3", true, false, token_warning + "p3"},
      {"p4", false, false, identity_warning + "p4"},
      {"p5; rm -rf ~", false, false, identity_warning + "'p5; rm -rf ~'"},
      {"it's", true, false, token_warning + "'it'\\''s'"},
  };
  // Each case writes config.json again, because the previous reset removed it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.person_id);
    configured(c.person_id);
    if (c.identity) ASSERT_TRUE(keychain().store(c.person_id, core::Identity::generate()));
    if (c.token) ASSERT_TRUE(keychain().store_token(c.person_id, "tok"));

    // The relay is unreachable, which does not stop the local reset.
    auto result = reset();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->status.ready);
    EXPECT_EQ(result->warning, c.warning);
    EXPECT_FALSE(keychain().load(c.person_id));
    EXPECT_FALSE(keychain().load_token(c.person_id));
    EXPECT_FALSE(fs::exists(config::config_path()));
  }
}

// Every refusal of the relay stops the reset with nothing changed here; only a released
// account, or one the relay does not know, lets it go on.
TEST_F(AccountTest, ResetGoesOnOnlyWhenTheRelayReleasedOrForgotTheAccount) {
  // A 409 with account_in_shared_projects passes the relay's message through.
  // reencryption_required is replaced by a fixed text, and an HTML body becomes "unreadable". Only
  // 401 (the relay no longer knows the token) and 200 let the reset go on.
  const struct {
    int status;
    const char* body;
    const char* refusal;  // null: the reset goes on
  } cases[] = {
      {409, R"({"error":"account_in_shared_projects","message":"You own \"Web\"."})",
       "You own \"Web\"."},
      {409, R"({"error":"reencryption_required","message":"Re-encrypt.","projects":[]})",
       "Your account is still in projects you share with other people, so the relay kept it and "
       "nothing was changed. \"Delete account\" in Settings re-encrypts those projects without "
       "you and then deletes the account."},
      {503, R"({"error":"busy","message":"The relay is busy."})", "The relay is busy."},
      {500, "<html>oops</html>", "relay sent an unreadable response"},
      {401, R"({"error":"unauthorized","message":"Unknown token."})", nullptr},
      {200, R"({"deleted_teams":[],"deleted_projects":[]})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    OneReplyServer relay(c.status, c.body);
    config::Config config = configured();
    config.relay_url = relay.base_url();
    ASSERT_TRUE(config::save(config));
    ASSERT_TRUE(keychain().store("p1", core::Identity::generate()));
    ASSERT_TRUE(keychain().store_token("p1", "tok-p1"));

    auto result = reset();
    // Whatever the outcome, the request must be DELETE /people/me with the keychain token as
    // bearer and "{}" as body.
    EXPECT_NE(relay.received().find("DELETE /people/me HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(relay.received().find("Authorization: Bearer tok-p1\r\n"), std::string::npos);
    EXPECT_TRUE(relay.received().ends_with("\r\n\r\n{}")) << relay.received();
    // A refusal changes nothing here. The items are then deleted by hand so the next case starts
    // from an empty store.
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.refusal);
      EXPECT_EQ(config::load(), config);
      EXPECT_TRUE(keychain().load("p1"));
      EXPECT_TRUE(keychain().load_token("p1"));
      ASSERT_TRUE(keychain().delete_identity("p1"));
      ASSERT_TRUE(keychain().delete_token("p1"));
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->warning, std::nullopt);
      EXPECT_FALSE(fs::exists(config::config_path()));
      EXPECT_FALSE(keychain().load("p1"));
    }
  }
}

// The warnings say "released" only when the relay released the account.
TEST_F(AccountTest, ResetWarningsSayReleasedOnlyForAReleasedAccount) {
  // Only the token is stored, so removing the identity item fails after the relay has released the
  // account.
  OneReplyServer relay(200, R"({"deleted_teams":[],"deleted_projects":[]})");
  config::Config config = configured();
  config.relay_url = relay.base_url();
  ASSERT_TRUE(config::save(config));
  ASSERT_TRUE(keychain().store_token("p1", "tok-p1"));
  auto result = reset();  // the identity item is missing
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(
      result->warning->starts_with("Your account was released, but this Mac's key could "
                                   "not be removed from the Keychain"))
      << *result->warning;
}

// A non-empty directory sitting at config.json's path cannot be removed, which makes reset fail
// with the path in its message.
TEST_F(AccountTest, ResetFailsWhenTheFileCannotBeRemoved) {
  fs::create_directories(config::config_path() / "blocker");
  auto result = reset();
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().starts_with("Could not remove " + config::config_path().string() + ": "))
      << result.error();
}

// Commands are looked up by name, and their arguments use the camel-case key relayUrl; leaving it
// out makes setup fail before it runs.
TEST_F(AccountTest, DispatchedThroughTheTable) {
  configured();
  auto fingerprint_answer = dispatch("my_fingerprint", nlohmann::json::object());
  ASSERT_TRUE(fingerprint_answer);
  EXPECT_EQ(*fingerprint_answer, fingerprint("age1exampleexample"));

  auto relay_answer = dispatch("set_relay_url", {{"relayUrl", "http://r.test/"}});
  ASSERT_TRUE(relay_answer);
  EXPECT_EQ((*relay_answer)["relay_url"], "http://r.test");

  EXPECT_FALSE(dispatch("setup", {{"email", "a@b.c"}}));  // relayUrl missing
  auto bad_email = dispatch("setup", {{"email", "nope"}, {"relayUrl", ""}});
  EXPECT_EQ(bad_email.error(), "That doesn't look like an email address.");

  auto reset_answer = dispatch("reset", nullptr);
  ASSERT_TRUE(reset_answer);
  EXPECT_EQ((*reset_answer)["status"]["ready"], false);
  // The identity item is missing, so the reset answer carries the identity warning as a string.
  EXPECT_TRUE((*reset_answer)["warning"].is_string());  // no keychain items were stored
}

}  // namespace
}  // namespace lockwell::commands
