/*
 * Receives mail over plain SMTP on a loopback port for tests. One background thread, serve, polls
 * the listening socket together with the read end of a stop pipe. It handles one connection at a
 * time through converse, which answers a small command set and appends each finished message to
 * received_ under mutex_. wait_for runs on the test thread and polls that list. The destructor
 * writes a byte to the pipe, which is what ends serve, and it closes the descriptors only after
 * the thread has been joined.
 */
#include "tests/support/smtp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace lockwell::relay_server::testing {
namespace {

// Send failures are ignored here. A dead connection shows up when the next read_line fails.
void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one CRLF-terminated line (without the CRLF) from fd, buffering the rest.
bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    const auto end = buffer.find("\r\n");
    if (end != std::string::npos) {
      line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string angle_content(const std::string& line) {
  const auto open = line.find('<');
  const auto close = line.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return line.substr(open + 1, close - open - 1);
}

// The line's letters are uppercased before comparing, so command must be written in capitals. The
// colon is part of "MAIL FROM:", so a space before it falls through to 502.
bool starts_with_command(const std::string& line, const char* command) {
  const std::string prefix(command);
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Port 0 lets the system pick a free port, which getsockname then reads back into address.
SmtpSink::SmtpSink() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the SMTP sink cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// Writing to the pipe wakes serve's poll. If serve is inside converse, the stop takes effect only
// when that conversation ends, which can take up to 10 seconds per pending line read.
SmtpSink::~SmtpSink() {
  const char stop = 's';
  (void)!::write(stop_pipe_[1], &stop, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// Polls every 20 ms and returns a copy of everything received so far, which may hold fewer than
// count mails after the timeout. The lock is released before sleeping, so converse can keep
// appending.
std::vector<ReceivedMail> SmtpSink::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (received_.size() >= count || std::chrono::steady_clock::now() >= deadline) {
        return received_;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SmtpSink::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) return;
    // The stop pipe is checked before accept, so a pending connection is not served once stopping
    // was requested.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another; a second client waits in the listen backlog until
    // the first finishes.
    converse(fd);
    ::close(fd);
  }
}

void SmtpSink::converse(int fd) {
  send_all(fd, "220 sink.test ESMTP\r\n");
  std::string buffer, line;
  ReceivedMail mail;
  while (read_line(fd, buffer, line)) {
    if (starts_with_command(line, "EHLO")) {
      // "250-" marks continuation lines and "250 " the last one. The SIZE and 8BITMIME lines are
      // only advertised, never enforced.
      send_all(fd, "250-sink.test\r\n250-8BITMIME\r\n250 SIZE 10485760\r\n");
    } else if (starts_with_command(line, "HELO")) {
      send_all(fd, "250 sink.test\r\n");
    } else if (starts_with_command(line, "MAIL FROM:")) {
      // MAIL FROM starts a fresh mail, discarding the recipients and data of an earlier
      // transaction on the same connection.
      mail = ReceivedMail{angle_content(line), {}, ""};
      send_all(fd, "250 OK\r\n");
    } else if (starts_with_command(line, "RCPT TO:")) {
      mail.rcpt_to.push_back(angle_content(line));
      send_all(fd, "250 OK\r\n");
    } else if (starts_with_command(line, "DATA")) {
      send_all(fd, "354 End data with <CR><LF>.<CR><LF>\r\n");
      std::string data_line;
      // A read failure also ends this loop, and the mail collected so far is still stored and
      // acknowledged.
      while (read_line(fd, buffer, data_line) && data_line != ".") {
        if (data_line.starts_with('.')) data_line.erase(0, 1);  // RFC 5321 section 4.5.2
        mail.data += data_line + "\r\n";
      }
      {
        std::lock_guard lock(mutex_);
        received_.push_back(mail);
      }
      send_all(fd, "250 OK: queued\r\n");
    } else if (starts_with_command(line, "QUIT")) {
      send_all(fd, "221 Bye\r\n");
      // Returning hands the descriptor back to serve, which closes it.
      return;
    } else if (starts_with_command(line, "RSET") || starts_with_command(line, "NOOP")) {
      send_all(fd, "250 OK\r\n");
    } else {
      // Anything unrecognised, including STARTTLS and AUTH, gets 502.
      send_all(fd, "502 Command not implemented\r\n");
    }
  }
}

}  // namespace lockwell::relay_server::testing
