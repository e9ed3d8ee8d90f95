#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/secret.h"
#include "relay/mail/mail.h"

namespace lockwell::relay_server {

// Where and how to send mail over SMTP.
struct SmtpSettings {
  // smtp://host:port (STARTTLS when the server offers it, required when logging in) or
  // smtps://host:port (TLS from the first byte). May carry user:password@ itself.
  core::SecretString url;
  std::string from;             // the envelope and header sender
  std::string user;             // optional; overrides the URL's user
  core::SecretString password;  // optional
};

// Sends each message with libcurl's SMTP client. Used from the mail queue's thread only.
// Neither the URL (it may hold credentials) nor an address ever reaches a log or an error.
class SmtpMailer final : public Mailer {
 public:
  // Fails with a sentence when the URL is not smtp:// or smtps:// or the sender is empty.
  [[nodiscard]] static std::expected<std::unique_ptr<SmtpMailer>, std::string> create(
      SmtpSettings settings);
  [[nodiscard]] std::expected<void, std::string> deliver(const Mail& mail) override;

 private:
  explicit SmtpMailer(SmtpSettings settings) : settings_(std::move(settings)) {}
  const SmtpSettings settings_;
};

}  // namespace lockwell::relay_server
