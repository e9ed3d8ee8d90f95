#include "relay/mail/mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "relay/mail/notices.h"
#include "relay/routes/validation.h"
#include "relay/storage/ids.h"
#include "tests/support/temp_folder.h"

namespace lockwell::relay_server {
namespace {

std::string header(const std::string& message, const std::string& name) {
  const auto start = message.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "";
  const auto value = start + 2 + name.size() + 2;
  return message.substr(value, message.find("\r\n", value) - value);
}

TEST(FormatMessage, HeadersCannotBeInjectedAndTheBodyUsesCrlf) {
  const Mail mail{"ann@example.com", "Join \"Ops\"\r\nBcc: eve@example.com", "line one\nline two"};
  const std::string text = format_message(mail, "Relay <relay@example.com>");
  EXPECT_TRUE(text.starts_with("Date: ")) << text;
  EXPECT_EQ(header(text, "To"), "ann@example.com");
  EXPECT_EQ(header(text, "From"), "Relay <relay@example.com>");
  EXPECT_EQ(header(text, "Subject"), "Join \"Ops\"Bcc: eve@example.com");
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
  EXPECT_TRUE(header(text, "Message-ID").ends_with("@example.com>"));
  EXPECT_NE(text.find("\r\n\r\nline one\r\nline two\r\n"), std::string::npos) << text;

  // Non-ASCII subjects travel as an RFC 2047 encoded word: "Équipe" in UTF-8, base64.
  const std::string encoded = format_message({"a@b", "Équipe", ""}, "r@b");
  EXPECT_EQ(header(encoded, "Subject"), "=?UTF-8?B?w4lxdWlwZQ==?=");
}

TEST(OutboxMailer, WritesOnePrivateFilePerMessage) {
  const test::TempFolder temp("outbox");
  const auto& dir = temp.path();
  auto mailer = OutboxMailer::open(dir / "outbox", "relay@example.com");
  ASSERT_TRUE(mailer.has_value()) << mailer.error();
  ASSERT_TRUE((*mailer)->deliver({"ann@example.com", "One", "first"}));
  ASSERT_TRUE((*mailer)->deliver({"bob@example.com", "Two", "second"}));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "outbox"))
    files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f.extension(), ".eml");
    struct stat info {};
    ASSERT_EQ(::stat(f.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
  }
  struct stat folder {};
  ASSERT_EQ(::stat((dir / "outbox").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700);
}

TEST(Notices, PagesEscapeWhatTheDatabaseHolds) {
  EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  const std::string page = join_page_html("<script>alert(1)</script>", "a<b>@example.com",
                                          "tok'<en>", "2030-01-15T10:30:00.000Z");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("a&lt;b&gt;@example.com"), std::string::npos);
  EXPECT_NE(page.find("2030-01-15 10:30 UTC"), std::string::npos);
  EXPECT_NE(page.find("accept_invitation '{\"token\": \"tok&#39;&lt;en&gt;\"}'"), std::string::npos)
      << page;
}

// Names stored before they were checked still reach mail as one quoted line each.
TEST(Notices, MailQuotesNamesOnOneLine) {
  const PersonRecord person{"p", "ann@example.com", "age1k", "Ann"};
  const std::string forged = "Ops\n\nFingerprint: AAAA-BBBB \"x\"\xE2\x80\xAE";
  const Mail rotation =
      key_rotation_mail("bob@example.com", person, "1111-2222-3333-4444", {forged});
  EXPECT_NE(rotation.text.find("\"Ops\xEF\xBF\xBD\xEF\xBF\xBD"
                               "Fingerprint: AAAA-BBBB \\\"x\\\"\xEF\xBF\xBD\""),
            std::string::npos)
      << rotation.text;
  EXPECT_EQ(rotation.text.find("\nFingerprint"), std::string::npos);
  const Mail transfer = team_transfer_mail("bob@example.com", forged, person);
  EXPECT_EQ(transfer.subject.find('\n'), std::string::npos);
  EXPECT_EQ(transfer.text.find("\nFingerprint"), std::string::npos);
  EXPECT_EQ(quoted_line("plain name"), "\"plain name\"");
}

TEST(Ids, FingerprintMatchesTheKnownValue) {
  // SHA-256("abc") starts with BA7816BF 8F01CFEA.
  EXPECT_EQ(key_fingerprint("abc"), "BA78-16BF-8F01-CFEA");
  EXPECT_NE(key_fingerprint("abc "), key_fingerprint("abc"));
}

}  // namespace
}  // namespace lockwell::relay_server
