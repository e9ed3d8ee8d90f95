#pragma once

// A tiny SMTP server for tests: accepts plain SMTP on a free loopback port (no STARTTLS, no
// login), keeps every message it is given and answers 250 to it. Runs on its own thread; the
// accessors are safe from the test thread.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lockwell::relay_server::testing {

struct ReceivedMail {
  std::string mail_from;             // as given in MAIL FROM:<...>
  std::vector<std::string> rcpt_to;  // as given in RCPT TO:<...>
  std::string data;                  // the message, dot-stuffing undone, CRLF kept
};

class SmtpSink {
 public:
  SmtpSink();  // throws std::runtime_error when it cannot listen
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const { return port_; }
  // Waits until at least count messages arrived or the timeout passed; answers what arrived.
  std::vector<ReceivedMail> wait_for(std::size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void serve();
  void converse(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mutex_;
  std::vector<ReceivedMail> received_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace lockwell::relay_server::testing
