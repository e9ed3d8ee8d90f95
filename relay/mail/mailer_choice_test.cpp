#include "relay/mail/mailer_choice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "relay/mail/smtp_mailer.h"
#include "relay/storage/ids.h"
#include "tests/support/temp_folder.h"

namespace lockwell::relay_server {
namespace {

namespace fs = std::filesystem;

class MailerChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.data_dir = dir_.string();
    options_.mail_from = "Relay <relay@example.com>";
  }

  test::TempFolder folder_{"mailer"};
  const fs::path dir_ = folder_.path();
  Options options_;
};

TEST_F(MailerChoice, WithoutAnSmtpUrlMailGoesToTheOutbox) {
  auto mailer = make_mailer(options_);
  ASSERT_TRUE(mailer.has_value()) << mailer.error();
  EXPECT_NE(dynamic_cast<OutboxMailer*>(mailer->get()), nullptr);
  EXPECT_TRUE(fs::is_directory(dir_ / "outbox"));
}

TEST_F(MailerChoice, AnSmtpUrlMovesIntoTheMailer) {
  options_.smtp_url = "smtp://relay:secret@127.0.0.1:2525";
  options_.smtp_user = "relay";
  std::ofstream(dir_ / "password") << "secret\r\nignored\n";
  options_.smtp_password_file = (dir_ / "password").string();
  auto mailer = make_mailer(options_);
  ASSERT_TRUE(mailer.has_value()) << mailer.error();
  EXPECT_NE(dynamic_cast<SmtpMailer*>(mailer->get()), nullptr);
  EXPECT_TRUE(options_.smtp_url.empty());
  EXPECT_FALSE(fs::exists(dir_ / "outbox"));
}

// Each fails before any mail is sent, and the URL never stays behind in the options.
TEST_F(MailerChoice, RefusesWhatCannotWork) {
  struct Case {
    const char* url;
    const char* password_file;  // relative to the test folder; empty: none
    const char* error;
  };
  const Case cases[] = {
      {"smtp://127.0.0.1:2525", "missing", "cannot read the SMTP password file"},
      {"http://127.0.0.1:2525", "", "the SMTP URL must start with smtp:// or smtps://"},
  };
  for (const Case& c : cases) {
    options_.smtp_url = c.url;
    options_.smtp_password_file = *c.password_file == '\0' ? "" : (dir_ / c.password_file).string();
    auto mailer = make_mailer(options_);
    ASSERT_FALSE(mailer.has_value()) << c.url;
    EXPECT_EQ(mailer.error(), c.error);
    EXPECT_TRUE(options_.smtp_url.empty()) << c.url;
  }
}

}  // namespace
}  // namespace lockwell::relay_server
