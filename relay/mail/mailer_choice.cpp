#include "relay/mail/mailer_choice.h"

#include <filesystem>
#include <fstream>

#include "relay/mail/smtp_mailer.h"

namespace lockwell::relay_server {

std::expected<std::unique_ptr<Mailer>, std::string> make_mailer(Options& options) {
  if (options.smtp_url.empty()) {
    return OutboxMailer::open(std::filesystem::path(options.data_dir) / "outbox",
                              options.mail_from);
  }
  SmtpSettings settings;
  settings.url = core::SecretString(options.smtp_url);
  wipe_setting(options.smtp_url);
  settings.from = options.mail_from;
  settings.user = options.smtp_user;
  if (!options.smtp_password_file.empty()) {
    std::ifstream file(options.smtp_password_file);
    if (!file) return std::unexpected("cannot read the SMTP password file");
    std::string line;
    std::getline(file, line);
    if (line.ends_with('\r')) line.pop_back();
    settings.password = core::SecretString(line);
    wipe_setting(line);
  }
  auto mailer = SmtpMailer::create(std::move(settings));
  if (!mailer) return std::unexpected(mailer.error());
  return std::unique_ptr<Mailer>(std::move(*mailer));
}

}  // namespace lockwell::relay_server
