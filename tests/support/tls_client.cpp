#include "tests/support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tests/support/tcp_client.h"

namespace lockwell::test {
namespace {

using std::chrono::milliseconds;

}  // namespace

TlsClient::TlsClient(int port, const std::filesystem::path& ca_file, const std::string& host,
                     const char* from, int receive_buffer)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Set before connect so that the window offered in the handshake is already small.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Port 0 lets the kernel pick the source port; only the address of `from` is chosen, and it is
  // what the server sees as the client.
  sockaddr_in source = loopback(from, 0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in target = loopback("127.0.0.1", port);
  // On failure context_ and ssl_ stay null, so connected() is false; the destructor still closes
  // fd_.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return;
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr ||
      SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr) != 1) {
    return;
  }
  // With no callback, a certificate that does not chain to the loaded CA makes SSL_connect fail.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) return;
  // The first call sends the name as SNI; the second makes verification also require that the
  // certificate matches it.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  SSL_set_fd(ssl, fd_);
  // The SSL object is not yet in ssl_, so it is freed here rather than by the destructor.
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  ::close(fd_);
}

bool TlsClient::send(std::string_view bytes) {
  if (ssl_ == nullptr) return false;
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t TlsClient::read_some(char* into, std::size_t most, milliseconds wait) {
  if (ssl_ == nullptr) return 0;
  for (;;) {
    // Bytes already decrypted inside OpenSSL do not show on the socket, so polling then could
    // stall for `wait` with data at hand.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      // Each read gets its own `wait`, so a whole answer may take longer than `wait`.
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    }
    const int n = SSL_read(ssl_, into, static_cast<int>(most));
    if (n > 0) return static_cast<std::size_t>(n);
    // A record split across reads, or a TLS 1.3 session ticket: no application data yet.
    if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return 0;
  }
}

RawAnswer TlsClient::read_answer(std::size_t limit, milliseconds wait) {
  RawAnswer answer;
  std::string head;
  char byte = 0;
  // One byte at a time so that no body byte is taken into the head.
  while (!head.ends_with("\r\n\r\n")) {
    if (read_some(&byte, 1, wait) == 0) return answer;
    head += byte;
  }
  head.resize(head.size() - 4);
  const std::size_t length = content_length(head);
  std::string body;
  std::vector<char> piece(64 * 1024);
  // When Content-Length exceeds limit the loop never runs: the body stays empty and unread at the
  // server.
  while (length <= limit && body.size() < length) {
    const std::size_t n =
        read_some(piece.data(), std::min(piece.size(), length - body.size()), wait);
    // A body cut short yields status 0 with head and body empty.
    if (n == 0) return answer;
    body.append(piece.data(), n);
  }
  answer.head = std::move(head);
  answer.body = std::move(body);
  // "HTTP/1.1 404 Not Found" gives 404; any other start leaves 0.
  if (answer.head.starts_with("HTTP/1.1 ")) answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

// The largest size_t, so no declared length exceeds it.
RawAnswer TlsClient::answer(milliseconds wait) { return read_answer(std::size_t(-1), wait); }

RawAnswer TlsClient::answer_unless_larger(std::size_t limit, milliseconds wait) {
  return read_answer(limit, wait);
}

void make_self_signed_certificate(const std::filesystem::path& folder, const std::string& host) {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=" +
      host + " -addext subjectAltName=DNS:" + host + ",IP:127.0.0.1 -keyout '" +
      (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
      "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl could not make a self-signed certificate");
  }
}

}  // namespace lockwell::test
