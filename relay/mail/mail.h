#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lockwell::relay_server {

// One plain-text message to one person. Addresses come from checked input (no control
// characters); the subject is encoded when the message is formatted, so no header can be
// injected through it.
struct Mail {
  std::string to;
  std::string subject;
  std::string text;  // lines separated by "\n"
};

// The message as an RFC 5322 text with CRLF line ends, UTF-8 body (8bit), the subject as an
// RFC 2047 encoded word when it is not plain printable ASCII.
std::string format_message(const Mail& mail, const std::string& from);

// The bare address inside a From value: "Relay <relay@example.com>" gives relay@example.com.
std::string envelope_address(const std::string& from);

// Delivers messages. Implementations are used from the mail queue's one thread only.
class Mailer {
 public:
  virtual ~Mailer() = default;
  // Fails with a sentence for the log that names neither addresses nor credentials.
  [[nodiscard]] virtual std::expected<void, std::string> deliver(const Mail& mail) = 0;
};

// Writes each message as a .eml file (mode 600) into a folder instead of sending it, for relays
// without an SMTP server: an operator forwards them, tests read them.
class OutboxMailer final : public Mailer {
 public:
  // Creates the folder (mode 700) if needed. Fails with a sentence.
  [[nodiscard]] static std::expected<std::unique_ptr<OutboxMailer>, std::string> open(
      std::filesystem::path folder, std::string from);
  [[nodiscard]] std::expected<void, std::string> deliver(const Mail& mail) override;

 private:
  OutboxMailer(std::filesystem::path folder, std::string from)
      : folder_(std::move(folder)), from_(std::move(from)) {}
  const std::filesystem::path folder_;
  const std::string from_;
};

// Sends mail on a thread of its own, in the order posted, so a slow or failing mail server
// never holds up a request. Failures are logged without addresses and dropped. Destruction
// delivers what is still queued, then stops the thread. post() is safe from any thread.
class MailQueue {
 public:
  explicit MailQueue(std::unique_ptr<Mailer> mailer);
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  void post(std::vector<Mail> mail);

 private:
  void run();

  const std::unique_ptr<Mailer> mailer_;  // used by thread_ only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Mail> queue_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::thread thread_;
};

}  // namespace lockwell::relay_server
