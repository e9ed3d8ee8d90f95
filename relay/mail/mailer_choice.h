#pragma once

#include <expected>
#include <memory>
#include <string>

#include "relay/mail/mail.h"
#include "relay/options.h"

namespace lockwell::relay_server {

// The mailer the options ask for: SMTP when options.smtp_url is set, otherwise the outbox
// folder <data_dir>/outbox. The SMTP URL (it may carry credentials) moves into the mailer and
// is wiped from options; the password is the first line of options.smtp_password_file, when
// one is named. Fails with the reason, for the start-up error line.
[[nodiscard]] std::expected<std::unique_ptr<Mailer>, std::string> make_mailer(Options& options);

}  // namespace lockwell::relay_server
