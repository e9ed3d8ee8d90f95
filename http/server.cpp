#include "http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "http/connection.h"
#include "http/server_impl.h"

namespace lockwell::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Connections beyond the caps are answered on their own socket for a moment; past this many
// at once they are closed without an answer.
constexpr std::size_t kMaxRefusing = 256;
// A listener that ran out of descriptors (or memory) tries again after this long: accepting at
// once would spin, since the pending connection stays.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

tcp::endpoint endpoint_of(const sockaddr_storage& address) {
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &address,
              address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return endpoint;
}

// A client reached over IPv6 with an IPv4 address counts as that IPv4 address.
asio::ip::address client_address(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::expected<int, std::string> open_listener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string where = port == 0 ? host : host + ":" + service;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected("cannot listen on " + where + " (address in use or not available)");
  }
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    return std::unexpected("cannot listen on " + where +
                           (port == 0 ? ": no free port" : " (address in use or not available)"));
  }
  return fd;
}

std::string address_text(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return {};
}

bool Request::has_header(std::string_view name) const {
  return std::ranges::any_of(headers,
                             [name](const auto& h) { return equals_ignoring_case(h.first, name); });
}

Server::Impl::Impl(Handler handler_in, Settings settings_in, int listener_fd)
    : handler(std::move(handler_in)),
      settings(std::move(settings_in)),
      pool(std::max<std::size_t>(1, settings.workers)) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const tcp::endpoint endpoint = endpoint_of(bound);
  error_code ec;
  acceptor.assign(endpoint.protocol(), listener_fd, ec);
  if (ec) ::close(listener_fd);
  host = endpoint.address().to_string();
  port = endpoint.port();
  start_accepting();
}

void Server::Impl::start_accepting() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (ec || stopping) return;
    accept_ready();
  });
}

void Server::Impl::accept_ready() {
  // A bounded batch, so that a flood of connections does not starve the open ones.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address),
                             &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      admit(fd, endpoint_of(address));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([this](error_code ec) {
      if (!ec && !stopping) start_accepting();
    });
    return;
  }
  start_accepting();
}

void Server::Impl::admit(int fd, const tcp::endpoint& endpoint) {
  tcp::socket socket(io);
  error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Headers and body go out in one write, but an answer to a pipelined request would wait for
  // the client's delayed ACK.
  socket.set_option(tcp::no_delay(true), ec);
  // A worker's write (Connection::answer_from_worker) must never block.
  socket.non_blocking(true, ec);
  const asio::ip::address peer = client_address(endpoint);
  const auto from_peer = per_address.find(peer);
  const std::size_t per_cap = settings.max_connections_per_address;
  const bool over = open.load() >= settings.max_connections ||
                    (per_cap > 0 && from_peer != per_address.end() && from_peer->second >= per_cap);
  if (over) {
    if (refusing >= kMaxRefusing) return;  // closed with the socket
    ++refusing;
    auto connection = std::make_shared<Connection>(*this, std::move(socket), peer, false);
    connections.insert(connection.get());
    connection->refuse_busy();
    return;
  }
  ++open;
  ++per_address[peer];
  auto connection = std::make_shared<Connection>(*this, std::move(socket), peer, true);
  connections.insert(connection.get());
  connection->start();
}

void Server::Impl::closed(Connection& connection) {
  connections.erase(&connection);
  if (!connection.counted()) {
    --refusing;
    return;
  }
  --open;
  const auto from_peer = per_address.find(connection.peer());
  if (from_peer != per_address.end() && --from_peer->second == 0) per_address.erase(from_peer);
}

void Server::Impl::hold(std::size_t bytes) {
  held_bytes += bytes;
  hold_back_workers();
}

void Server::Impl::hold_back_workers() {
  // Whoever changed the count last decides from the latest value, under one lock: the workers
  // are never left held back while under the budget.
  std::lock_guard lock(budget_mutex);
  pool.hold_back(over_budget() && !stop_requested.load());
}

void Server::Impl::release(std::size_t bytes) {
  held_bytes -= bytes;
  hold_back_workers();
  resume_parked();
}

void Server::Impl::unhold(std::size_t bytes) {
  const std::size_t before = held_bytes.fetch_sub(bytes);
  hold_back_workers();
  const std::size_t budget = settings.answer_budget_bytes;
  if (before > budget && before - bytes <= budget) asio::post(io, [this] { resume_parked(); });
}

void Server::Impl::resume_parked() {
  while (!over_budget() && !parked.empty()) {
    auto next = std::move(parked.front());
    parked.pop_front();
    next->resume();
  }
}

void Server::Impl::park(std::shared_ptr<Connection> connection) {
  parked.push_back(std::move(connection));
}

void Server::Impl::begin_stop() {
  stopping = true;
  grace_end = Clock::now() + settings.stop_grace;
  hold_back_workers();  // requests already read are answered while stopping, whatever the budget
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  const auto waiting = std::move(parked);
  parked.clear();
  for (const auto& connection : waiting) connection->on_stop();
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(connections.size());
  for (Connection* connection : connections) all.push_back(connection->shared_from_this());
  for (const auto& connection : all) connection->on_stop();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::bind(const std::string& host, int port,
                                                                 Handler handler,
                                                                 Settings settings) {
  const auto fd = open_listener(host, port);
  if (!fd) return std::unexpected(fd.error());
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(settings), *fd);
  if (!impl->acceptor.is_open()) return std::unexpected("cannot listen on " + host);
  impl->host = host;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::expected<std::unique_ptr<Server>, std::string> Server::adopt(int listener_fd, Handler handler,
                                                                  Settings settings) {
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(listener_fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return std::unexpected("the listening socket handed over is not a stream socket");
  }
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(settings), listener_fd);
  if (!impl->acceptor.is_open()) return std::unexpected("cannot serve on the socket handed over");
  // Accepting goes through accept4 on the loop, which must never block; and no program this
  // process starts may hold the listener.
  error_code ec;
  impl->acceptor.non_blocking(true, ec);
  ::fcntl(listener_fd, F_SETFD, ::fcntl(listener_fd, F_GETFD) | FD_CLOEXEC);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const { return address_text(impl_->host, impl_->port); }
int Server::port() const { return impl_->port; }
int Server::listener() const {
  return impl_->acceptor.is_open() ? impl_->acceptor.native_handle() : -1;
}
std::size_t Server::open_connections() const { return impl_->open.load(); }
std::size_t Server::body_bytes_reserved() const { return impl_->body_budget.reserved(); }
std::size_t Server::body_addresses_holding() const {
  return impl_->body_budget.addresses_holding();
}

void Server::run() { impl_->io.run(); }

void Server::stop() {
  if (impl_->stop_requested.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->begin_stop(); });
}

}  // namespace lockwell::http
