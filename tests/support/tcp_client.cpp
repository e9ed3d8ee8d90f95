/*
 * Drives the relay over a raw TCP socket, so tests control every byte sent and how fast replies
 * are read. A TcpClient binds to a chosen loopback source address and connects once in its
 * constructor. Its readers each stop on a different condition: one full answer read in paced
 * pieces, a head with a body capped by size, a number of pipelined answers, or a head alone. drip
 * reads slowly until told to stop. Every reader sets the shared closed_ flag when recv reports
 * end-of-stream or an error. drip and closed_by_peer rely on it to stop early, and once it is set
 * closed_by_peer returns at once.
 */
#include "tests/support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lockwell::test {
namespace {

using std::chrono::milliseconds;

// How many answers in `text` have their head and Content-Length bytes of body complete.
int complete_answers(const std::string& text) {
  // Walks from answer to answer: find the end of each head, read its Content-Length, and require
  // that many body bytes. With two answers of body "ok" and only the first plus half the second
  // present, the result is 1.
  int count = 0;
  std::size_t at = 0;
  for (;;) {
    const auto head_end = text.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return count;
    const std::size_t length = content_length(text.substr(at, head_end - at));
    if (text.size() < head_end + 4 + length) return count;
    at = head_end + 4 + length;
    ++count;
  }
}

}  // namespace

TcpClient::TcpClient(int port, const char* from, int receive_buffer)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // A request sent in pieces goes out piece by piece, not held back for the peer's ACK.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in local = loopback(from, 0);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
  const sockaddr_in remote = loopback("127.0.0.1", port);
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
}

TcpClient::~TcpClient() { ::close(fd_); }

// One send call only: a partial send reports false even though some bytes went out.
bool TcpClient::send(std::string_view bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Reads at most chunk bytes per recv and sleeps pause after each, pacing a slow reader. wait
// bounds each poll, not the whole read. A timeout or close returns the empty answer with status 0.
// Bytes past the body are read into buffer and dropped with it. "HTTP/1.1 404 Not Found" gives
// status 404 from the three characters after the prefix.
RawAnswer TcpClient::answer(milliseconds wait, std::size_t chunk, milliseconds pause) {
  RawAnswer answer;
  std::string buffer;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  std::vector<char> piece(chunk);
  for (;;) {
    if (head_end != std::string::npos && buffer.size() >= head_end + 4 + length) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return answer;
    const ssize_t n = ::recv(fd_, piece.data(), piece.size(), 0);
    if (n <= 0) {
      closed_ = true;
      return answer;
    }
    buffer.append(piece.data(), static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) length = content_length(buffer.substr(0, head_end));
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  answer.head = buffer.substr(0, head_end);
  answer.body = buffer.substr(head_end + 4, length);
  if (answer.head.starts_with("HTTP/1.1 ")) answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

// The head is read byte by byte, so no body byte is consumed with it. When Content-Length exceeds
// limit, the body loop never runs: the head comes back with an empty body, which stays unread in
// the socket. For example, with limit 1024 and a length of 5000, no body is read. Each recv is
// capped at the bytes still missing, so nothing after the body is taken.
RawAnswer TcpClient::answer_unless_larger(std::size_t limit, milliseconds wait) {
  RawAnswer answer;
  std::string head;
  char byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return answer;
    if (::recv(fd_, &byte, 1, 0) <= 0) {
      closed_ = true;
      return answer;
    }
    head += byte;
  }
  head.resize(head.size() - 4);
  const std::size_t length = content_length(head);
  std::string body;
  std::vector<char> piece(16 * 1024);
  while (length <= limit && body.size() < length) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return answer;
    const ssize_t n = ::recv(fd_, piece.data(), std::min(piece.size(), length - body.size()), 0);
    if (n <= 0) {
      closed_ = true;
      return answer;
    }
    body.append(piece.data(), static_cast<std::size_t>(n));
  }
  answer.head = std::move(head);
  answer.body = std::move(body);
  if (answer.head.starts_with("HTTP/1.1 ")) answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

// Each round waits up to pause for data, reads at most chunk bytes, then sleeps pause again. The
// loop stops when another thread sets until or the peer closes.
void TcpClient::drip(const std::atomic<bool>& until, std::size_t chunk, milliseconds pause) {
  std::vector<char> piece(chunk);
  while (!until.load() && !closed_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(pause.count())) > 0) {
      closed_ = ::recv(fd_, piece.data(), piece.size(), 0) <= 0;
    }
    std::this_thread::sleep_for(pause);
  }
}

// Incoming data is read and discarded until recv reports end-of-stream or an error. The result is
// false if wait passes first.
bool TcpClient::closed_by_peer(milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buffer[16384];
  while (!closed_) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    closed_ = ::recv(fd_, buffer, sizeof buffer, 0) <= 0;
  }
  return true;
}

// Returns the raw bytes, possibly of several answers, once count are complete. It also returns
// early when a poll waits the full wait with no data or the peer closes.
std::string TcpClient::receive(int count, milliseconds wait) {
  std::string text;
  char buffer[65536];
  while (complete_answers(text) < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Unlike answer_unless_larger, the terminating blank line is kept. A timeout returns whatever
// arrived.
std::string TcpClient::receive_head(milliseconds wait) {
  std::string text;
  char byte = 0;
  while (!text.ends_with("\r\n\r\n")) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    if (::recv(fd_, &byte, 1, 0) <= 0) {
      closed_ = true;
      break;
    }
    text += byte;
  }
  return text;
}

// Changes the buffer on an already connected socket.
void TcpClient::set_receive_buffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &at.sin_addr);
  return at;
}

// The lowercased copy has the same length as head, so the offset found in it indexes the original.
// "HTTP/1.1 200 OK\r\nContent-Length: 42" gives 42, and no header gives 0.
std::size_t content_length(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
}

int port_of(const std::string& base_url) {
  return std::stoi(base_url.substr(base_url.rfind(':') + 1));
}

// The socket is closed before returning, so the port is known to be free only at the moment it was
// bound.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback("127.0.0.1", 0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace lockwell::test
