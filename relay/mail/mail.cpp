/*
 * Formats mail as RFC 5322 text and delivers it away from the request threads. MailQueue owns one
 * background thread that takes posted messages in order and hands each to a Mailer. OutboxMailer
 * is a Mailer that writes each message as an .eml file into an owner-only folder. On destruction
 * the queue is flagged as stopping and joined, and the thread empties the queue before it exits.
 */
#include "relay/mail/mail.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/unique_fd.h"
#include "relay/log.h"
#include "relay/storage/ids.h"

namespace lockwell::relay_server {
namespace {

// True only when every byte is printable ASCII (0x20 to 0x7E); an empty string counts as plain.
bool plain_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// RFC 2047 section 4.1: "=?UTF-8?B?<base64>?=". Control characters are dropped first, so a
// subject can never end the header line.
std::string encoded_word(const std::string& text) {
  std::string clean;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) clean.push_back(static_cast<char>(c));
  }
  // Printable ASCII of at most 900 bytes goes out as is; anything longer or holding non-ASCII
  // bytes becomes one encoded word.
  if (plain_ascii(clean) && clean.size() <= 900) return clean;
  // The encoded length includes a terminating NUL, which the strlen resize below trims: 3 input
  // bytes allocate 5 and keep 4.
  std::string b64(sodium_base64_ENCODED_LEN(clean.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(clean.data()),
                    clean.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return "=?UTF-8?B?" + b64 + "?=";
}

// RFC 5322 section 3.3 date, e.g. "Tue, 01 Jul 2025 10:00:00 +0000".
std::string rfc5322_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); tm_year counts from 1900.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// The text after the last '@' of the envelope address qualifies the Message-ID, or "localhost"
// when there is no '@'.
std::string domain_of(const std::string& from) {
  const std::string address = envelope_address(from);
  const auto at = address.rfind('@');
  return at == std::string::npos ? "localhost" : address.substr(at + 1);
}

}  // namespace

// Returns the text between the last '<' and the last '>' when the '>' comes later; otherwise the
// whole string, unchanged.
std::string envelope_address(const std::string& from) {
  const auto open = from.rfind('<');
  const auto close = from.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return from.substr(open + 1, close - open - 1);
  }
  return from;
}

std::string format_message(const Mail& mail, const std::string& from) {
  std::string out;
  out += "Date: " + rfc5322_date() + "\r\n";
  out += "From: " + from + "\r\n";
  out += "To: " + mail.to + "\r\n";
  out += "Subject: " + encoded_word(mail.subject) + "\r\n";
  out += "Message-ID: <" + new_id() + "@" + domain_of(from) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n";
  out += "\r\n";
  // Normalizes body line endings to CRLF: a CR is dropped and each LF becomes CRLF, so CRLF and
  // bare LF input come out alike.
  for (char c : mail.text) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::expected<std::unique_ptr<OutboxMailer>, std::string> OutboxMailer::open(
    std::filesystem::path folder, std::string from) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create the mail outbox: " + ec.message());
  // Replaces the folder's permissions with owner read, write and execute only.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return std::unique_ptr<OutboxMailer>(new OutboxMailer(std::move(folder), std::move(from)));
}

std::expected<void, std::string> OutboxMailer::deliver(const Mail& mail) {
  // The time first, so a listing of the folder is in sending order.
  std::string stamp = now_iso8601();
  // Colons in the time become dashes, keeping them out of the file name.
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const std::string name = stamp + "-" + new_id().substr(0, 8) + ".eml";
  const std::string text = format_message(mail, from_);
  const std::filesystem::path path = folder_ / name;
  // Written under a temporary name and renamed, so a reader never sees half a message.
  const std::filesystem::path partial = folder_ / ("." + name + ".part");
  // O_EXCL makes the open fail instead of writing into an existing partial file.
  core::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return std::unexpected(std::string("cannot write to the outbox: ") + std::strerror(errno));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    // An interrupted write is retried; any other error, or a write of zero bytes, removes the
    // partial file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::unlink(partial.c_str());
      return std::unexpected("cannot write to the outbox: " + reason);
    }
    written += static_cast<std::size_t>(n);
  }
  fd.close();
  // The rename stays within one folder, so the finished file appears under its final name in a
  // single step.
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    ::unlink(partial.c_str());
    return std::unexpected(std::string("cannot write to the outbox: ") + std::strerror(errno));
  }
  log_line(LogLevel::kInfo, "mail: no SMTP server configured; wrote outbox/" + name);
  return {};
}

MailQueue::MailQueue(std::unique_ptr<Mailer> mailer)
    : mailer_(std::move(mailer)), thread_([this] { run(); }) {}

MailQueue::~MailQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MailQueue::post(std::vector<Mail> mail) {
  if (mail.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& m : mail) queue_.push_back(std::move(m));
  }
  wake_.notify_all();
}

void MailQueue::run() {
  for (;;) {
    Mail next;
    {
      std::unique_lock lock(mutex_);
      // Wakes only for work or for stopping; it returns only once the queue is empty, so mail
      // posted before the destructor is still delivered.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything was delivered
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Delivery runs outside the lock, so post() never waits on it; a failed message is logged and
    // dropped, with no retry.
    if (auto sent = mailer_->deliver(next); !sent) {
      log_line(LogLevel::kError, "mail: a message could not be delivered: " + sent.error());
    }
  }
}

}  // namespace lockwell::relay_server
