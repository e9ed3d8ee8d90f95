#include "relay/mail/smtp_mailer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace lockwell::relay_server {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl pulls the message through this while it sends DATA (it does the dot-stuffing).
struct Upload {
  const std::string& text;
  std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->text.size() - upload->offset);
  std::memcpy(buffer, upload->text.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

bool has_credentials(const SmtpSettings& s) {
  if (!s.user.empty() || !s.password.empty()) return true;
  // A user part before the host: smtp://user:pass@host.
  const std::string_view url = s.url.view();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = url.substr(scheme_end + 3);
  const auto at = rest.find('@');
  return at != std::string_view::npos && at < rest.find('/');
}

}  // namespace

std::expected<std::unique_ptr<SmtpMailer>, std::string> SmtpMailer::create(SmtpSettings settings) {
  const std::string_view url = settings.url.view();
  if (!url.starts_with("smtp://") && !url.starts_with("smtps://")) {
    return std::unexpected("the SMTP URL must start with smtp:// or smtps://");
  }
  if (envelope_address(settings.from).find('@') == std::string::npos) {
    return std::unexpected("the mail sender must be an address (--mail-from)");
  }
  for (char c : settings.from) {
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected("the mail sender must be one line (--mail-from)");
    }
  }
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return std::unexpected("libcurl could not be initialised");
  return std::unique_ptr<SmtpMailer>(new SmtpMailer(std::move(settings)));
}

std::expected<void, std::string> SmtpMailer::deliver(const Mail& mail) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("libcurl could not start a transfer");
  const std::string text = format_message(mail, settings_.from);
  Upload upload{text};
  std::unique_ptr<curl_slist, SlistDeleter> recipients(curl_slist_append(nullptr, mail.to.c_str()));
  const std::string sender = envelope_address(settings_.from);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Credentials never travel in the clear: logging in requires STARTTLS on smtp://; without a
  // login, STARTTLS is used whenever the server offers it.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   has_credentials(settings_) ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  if (!settings_.user.empty()) curl_easy_setopt(c, CURLOPT_USERNAME, settings_.user.c_str());
  if (!settings_.password.empty()) {
    curl_easy_setopt(c, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + sender + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);

  const CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    // curl_easy_strerror names the kind of failure only; the error buffer could quote the
    // server's reply, which may echo an address.
    return std::unexpected(std::string("SMTP: ") + curl_easy_strerror(result));
  }
  return {};
}

}  // namespace lockwell::relay_server
