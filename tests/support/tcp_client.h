#pragma once

// A raw TCP client for tests that talk to a local HTTP server below what an HTTP library lets
// them do: a request sent in pieces, trickled or cut short, an answer read slowly or not at
// all, connections from a chosen loopback address (127.0.0.2 and up are all this machine, and
// a server tells them apart as it would tell clients apart).

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace lockwell::test {

// One HTTP answer as read off the wire.
struct RawAnswer {
  int status = 0;    // 0: none (the connection closed or went quiet first)
  std::string head;  // status line and headers, without the blank line
  std::string body;  // Content-Length bytes of it
};

// One TCP connection to 127.0.0.1:port from `from`, closed with the object. Connecting fails
// quietly (connected() says so; everything else then fails too). Used by one thread, except
// that one thread may send while another reads.
class TcpClient {
 public:
  // receive_buffer > 0 shrinks the socket's receive buffer (before connecting, so that the
  // window stays small): a slow reader then really leaves the answer at the server.
  explicit TcpClient(int port, const char* from = "127.0.0.1", int receive_buffer = 0);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  // Whether all of `bytes` went out (false once the peer has closed).
  bool send(std::string_view bytes);

  // One whole answer (headers, then Content-Length bytes of body). `pause` between reads of at
  // most `chunk` bytes makes a slow reader. Gives up, with status 0, when nothing arrives for
  // `wait` or the peer closes first.
  [[nodiscard]] RawAnswer answer(std::chrono::milliseconds wait = std::chrono::seconds(20),
                                 std::size_t chunk = 256 * 1024,
                                 std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // The head of one answer, and its body only when it is at most `limit` bytes: a client that
  // sees what it got without taking a large answer (the body stays unread, at the server).
  [[nodiscard]] RawAnswer answer_unless_larger(
      std::size_t limit, std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Reads `chunk` bytes every `pause` until `until` is set or the peer closes: a client that
  // takes an answer very slowly.
  void drip(const std::atomic<bool>& until, std::size_t chunk, std::chrono::milliseconds pause);
  // Whether the peer closes the connection within `wait` (what it still sends is dropped).
  [[nodiscard]] bool closed_by_peer(std::chrono::milliseconds wait);

  // The raw text of the next `count` answers (pipelined requests), as far as it came before the
  // peer closed or `wait` passed without a byte.
  std::string receive(int count = 1, std::chrono::milliseconds wait = std::chrono::seconds(5));
  // The raw text up to the blank line that ends a head (an interim answer, or one to HEAD).
  std::string receive_head(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Shrinks the socket's receive buffer once connected (what the constructor's receive_buffer
  // does before connecting).
  void set_receive_buffer(int bytes);

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// address:port (a loopback address, 127.0.0.x) as a socket address.
[[nodiscard]] sockaddr_in loopback(const char* address, int port);
// The Content-Length an answer's head declares (the header's name in any case), 0 without one.
[[nodiscard]] std::size_t content_length(const std::string& head);

// The port of a base URL ("http://127.0.0.1:41234").
[[nodiscard]] int port_of(const std::string& base_url);
// A loopback port that was free a moment ago.
[[nodiscard]] int free_port();

}  // namespace lockwell::test
