#pragma once

// An HTTPS client below what an HTTP library lets a test do, for servers behind TLS (nginx in
// front of the relay): an answer read whole, or only its head so that the rest stays at the
// server, from a chosen loopback address. OpenSSL; the server's certificate is checked against
// a given CA file and host name.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/tcp_client.h"

struct ssl_ctx_st;
struct ssl_st;

namespace lockwell::test {

// One TLS connection to 127.0.0.1:port from `from`, closed with the object. Connecting or the
// handshake failing is quiet (connected() says so; everything else then fails too). One thread.
class TlsClient {
 public:
  // receive_buffer > 0 shrinks the socket's receive buffer before connecting, so that a client
  // that reads nothing really leaves its answer at the server.
  TlsClient(int port, const std::filesystem::path& ca_file, const std::string& host,
            const char* from = "127.0.0.1", int receive_buffer = 0);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  [[nodiscard]] bool connected() const { return ssl_ != nullptr; }
  bool send(std::string_view bytes);
  // One whole answer (head, then Content-Length bytes of body); status 0 when none came within
  // `wait` of each read.
  [[nodiscard]] RawAnswer answer(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // The head of one answer, and its body only when it is at most `limit` bytes.
  [[nodiscard]] RawAnswer answer_unless_larger(
      std::size_t limit, std::chrono::milliseconds wait = std::chrono::seconds(20));

 private:
  // Up to `most` bytes into `into`; 0 on close, error or silence for `wait`.
  std::size_t read_some(char* into, std::size_t most, std::chrono::milliseconds wait);
  RawAnswer read_answer(std::size_t limit, std::chrono::milliseconds wait);

  int fd_ = -1;
  ::ssl_ctx_st* context_ = nullptr;
  ::ssl_st* ssl_ = nullptr;
};

// A self-signed certificate for `host` (and 127.0.0.1), made with the openssl command: writes
// cert.pem and key.pem into `folder`. Throws std::runtime_error when openssl fails.
void make_self_signed_certificate(const std::filesystem::path& folder, const std::string& host);

}  // namespace lockwell::test
