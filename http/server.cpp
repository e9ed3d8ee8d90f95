/*
 * Opens or adopts a listening socket, wraps it in Server::Impl and serves it from the event loop.
 * The Impl constructor arms a readiness wait, and accept_ready takes new connections in batches
 * with accept4. admit checks each new socket against the connection caps, then either starts a
 * counted Connection or one that only answers busy; closed undoes that count. stop() posts
 * begin_stop to the loop, which closes the listener and tells every live connection. The
 * connection set, per-address counts and refusing counter are touched only on the loop; `open` and
 * the two budgets may be read from any thread.
 */
#include "http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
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

// ASCII-only folding: adding 32 turns 'A'..'Z' into 'a'..'z', so "Content-Type" equals
// "content-type", while bytes outside A-Z must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The number of bytes copied follows the family: sizeof(sockaddr_in6) for AF_INET6, and the IPv4
// size for anything else.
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

// Tries each resolved address in turn and keeps the first socket that both binds and listens. The
// socket is non-blocking and close-on-exec from creation, and SO_REUSEADDR lets a restart bind a
// port whose old connections are still in TIME_WAIT.
std::expected<int, std::string> open_listener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // With port 0 the message leaves out ":0", since the system would have picked the port.
  const std::string where = port == 0 ? host : host + ":" + service;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected("cannot listen on " + where + " (address in use or not available)");
  }
  int fd = -1;
  // The `fd < 0` test ends the loop at the first address that worked.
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

// A single bad entry fails the whole list; duplicates are kept as given.
std::expected<std::vector<asio::ip::address>, std::string> parse_addresses(
    const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> addresses;
  for (const std::string& text : texts) {
    error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) return std::unexpected("the trusted proxy " + text + " is not an IP address");
    addresses.push_back(address);
  }
  return addresses;
}

// For example 1572864 bytes gives "1.5 MiB".
std::string mib_text(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// %g drops trailing zeros: 10000 ms gives "10 s" and 600 ms gives "0.6 s".
std::string seconds_text(std::chrono::milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(time.count()) / 1000.0);
  return text;
}

// A colon in the host marks IPv6, which is bracketed: ("::1", 8787) gives "[::1]:8787".
std::string address_text(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// Returns the first match in arrival order. A missing header and an empty value both give an empty
// view; has_header tells them apart.
std::string_view Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return {};
}

// Each Kind has its case, so the final return is reached only for a value outside the enum.
std::string describe(const ConnectionEvent& event, const Settings& settings) {
  using Kind = ConnectionEvent::Kind;
  const std::string& client = event.client;
  switch (event.kind) {
    case Kind::kOverConnectionCap:
      return "refused a connection from " + client + ": the cap on open connections (" +
             std::to_string(settings.max_connections) + ") is reached";
    case Kind::kOverAddressCap:
      return "refused a connection from " + client +
             ": the cap on open connections from one address (" +
             std::to_string(settings.max_connections_per_address) + ") is reached";
    case Kind::kNoRoomForBody:
      return "refused a request body of " + mib_text(event.bytes) + " from " + client +
             ": the bodies being received fill the body budget or that address's share of it";
    case Kind::kNoRoomForAnswer:
      return "refused an answer of " + mib_text(event.bytes) + " to " + client +
             ": the answers waiting for their readers fill the answer budget or that address's "
             "share of it";
    case Kind::kHeaderDeadline:
      return "closed the connection of " + client +
             ": its request line and headers did not arrive within " +
             seconds_text(settings.header_time);
    case Kind::kBodyDeadline:
      return "closed the connection of " + client + ": its request body did not arrive within " +
             seconds_text(settings.body_time);
    case Kind::kWriteDeadline:
      return "closed the connection of " + client + ": it did not take its answer within " +
             seconds_text(settings.write_time);
  }
  return "closed the connection of " + client;
}

bool Request::has_header(std::string_view name) const {
  return std::ranges::any_of(headers,
                             [name](const auto& h) { return equals_ignoring_case(h.first, name); });
}

// `pool` gets at least one thread even when settings.workers is 0. The family and port come from
// getsockname, so an adopted socket or port 0 reports what is actually bound.
Server::Impl::Impl(Handler handler_in, Settings settings_in, std::vector<asio::ip::address> proxies,
                   int listener_fd)
    : handler(std::move(handler_in)),
      settings(std::move(settings_in)),
      trusted_proxies(std::move(proxies)),
      pool(std::max<std::size_t>(1, settings.workers)) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&bound), &length);
  const tcp::endpoint endpoint = endpoint_of(bound);
  error_code ec;
  acceptor.assign(endpoint.protocol(), listener_fd, ec);
  // On failure the descriptor is closed here and the acceptor stays closed; bind and adopt check
  // is_open to report that.
  if (ec) ::close(listener_fd);
  host = endpoint.address().to_string();
  port = endpoint.port();
  start_accepting();
}

// Waits for readability instead of using async_accept, so that accept_ready can call accept4 with
// its own flags. Closing the acceptor in begin_stop fails the wait, which ends accepting.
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
    // These errors concern only the connection being taken, so the next one is tried.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // The queue is empty: break out and re-arm the readiness wait below.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // For any other error the wait is not re-armed now, because the pending connection would make
    // it fire again at once; the timer re-arms it after kAcceptRetry.
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([this](error_code ec) {
      if (!ec && !stopping) start_accepting();
    });
    return;
  }
  start_accepting();
}

// The cap checks count only admitted connections: `open` leaves out busy-only ones, and a
// per-address cap of 0 turns that check off. With a cap of 2 and per_address[peer] already 2, a
// third connection from that peer is refused.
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
  const bool over_all = open.load() >= settings.max_connections;
  const bool over_address =
      per_cap > 0 && from_peer != per_address.end() && from_peer->second >= per_cap;
  if (over_all || over_address) {
    // Before any request is read: the socket's peer is all there is to name.
    tell(over_all ? ConnectionEvent::Kind::kOverConnectionCap
                  : ConnectionEvent::Kind::kOverAddressCap,
         peer.to_string());
    // The event was already told; the socket's destructor closes the descriptor without an answer.
    if (refusing >= kMaxRefusing) return;  // closed with the socket
    ++refusing;
    // `false` marks the connection uncounted, so closed() gives back its `refusing` slot instead
    // of `open`.
    auto connection = std::make_shared<Connection>(*this, std::move(socket), peer, false);
    connections.insert(connection.get());
    connection->refuse_busy();
    return;
  }
  // Both counts are raised before start(), and closed() lowers them exactly once.
  ++open;
  ++per_address[peer];
  auto connection = std::make_shared<Connection>(*this, std::move(socket), peer, true);
  connections.insert(connection.get());
  connection->start();
}

// Removing an entry when its count reaches zero keeps per_address limited to addresses with open
// counted connections.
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

bool Server::Impl::reserve_answer(std::size_t body_bytes, bool refusable,
                                  const asio::ip::address& from, Reservation& room) {
  // Gives back what `room` held first, so a second call for the same answer does not count twice.
  room.release();
  // A body of 65536 bytes or less is sent with `room` left empty.
  if (body_bytes <= kSmallAnswerBytes) return true;
  // A 100000-byte body reserves 100256 bytes.
  const std::size_t bytes = body_bytes + kAnswerFrameBytes;
  if (!refusable) {
    // Counted even past the budget, leaving less room for later large answers.
    answer_budget.force(bytes, from, room);
    return true;
  }
  return answer_budget.reserve(bytes, from, room);
}

void Server::Impl::tell(ConnectionEvent::Kind kind, std::string client, std::size_t bytes) const {
  // Does nothing when on_event is unset; may run on a worker thread.
  if (settings.on_event) settings.on_event(ConnectionEvent{kind, std::move(client), bytes});
}

bool Server::Impl::trusted(const asio::ip::address& peer) const {
  return std::ranges::find(trusted_proxies, peer) != trusted_proxies.end();
}

// Runs on the loop. Closing the acceptor cancels the pending wait, and cancelling the timer stops
// a pending retry.
void Server::Impl::begin_stop() {
  stopping = true;
  grace_end = Clock::now() + settings.stop_grace;
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  // The set is copied into owning pointers first: on_stop may lead to closed(), which erases from
  // `connections` and would break iteration over it, and each shared_ptr keeps its connection
  // alive during its call.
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
  // Proxy addresses are checked before any socket is opened, so a bad setting leaves nothing to
  // close.
  auto proxies = parse_addresses(settings.trusted_proxies);
  if (!proxies) return std::unexpected(proxies.error());
  const auto fd = open_listener(host, port);
  if (!fd) return std::unexpected(fd.error());
  auto impl =
      std::make_unique<Impl>(std::move(handler), std::move(settings), std::move(*proxies), *fd);
  if (!impl->acceptor.is_open()) return std::unexpected("cannot listen on " + host);
  // Replaces the resolved address with the caller's text, so bind("localhost", 0) later reports
  // "localhost:41234"; the port still comes from getsockname.
  impl->host = host;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::expected<std::unique_ptr<Server>, std::string> Server::adopt(int listener_fd, Handler handler,
                                                                  Settings settings) {
  int type = 0;
  socklen_t length = sizeof type;
  // Any socket type other than a stream socket, or a descriptor getsockopt cannot read, is
  // rejected before any Impl is built.
  if (::getsockopt(listener_fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    return std::unexpected("the listening socket handed over is not a stream socket");
  }
  auto proxies = parse_addresses(settings.trusted_proxies);
  if (!proxies) return std::unexpected(proxies.error());
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(settings), std::move(*proxies),
                                     listener_fd);
  if (!impl->acceptor.is_open()) return std::unexpected("cannot serve on the socket handed over");
  // Accepting goes through accept4 on the loop, which must never block; and no program this
  // process starts may hold the listener.
  error_code ec;
  // The error is ignored and the server is still returned.
  impl->acceptor.non_blocking(true, ec);
  ::fcntl(listener_fd, F_SETFD, ::fcntl(listener_fd, F_GETFD) | FD_CLOEXEC);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::address() const { return address_text(impl_->host, impl_->port); }
int Server::port() const { return impl_->port; }
int Server::listener() const {
  // Once begin_stop has closed the acceptor this returns -1.
  return impl_->acceptor.is_open() ? impl_->acceptor.native_handle() : -1;
}
std::size_t Server::open_connections() const { return impl_->open.load(); }
std::size_t Server::body_bytes_reserved() const { return impl_->body_budget.reserved(); }
std::size_t Server::body_addresses_holding() const {
  return impl_->body_budget.addresses_holding();
}
std::size_t Server::answer_bytes_held() const { return impl_->answer_budget.reserved(); }

// Returns when the io_context has no work left, which after stop() means the listener and every
// connection are done.
void Server::run() { impl_->io.run(); }

void Server::stop() {
  // Only the first call posts; exchange makes the check and set one atomic step across threads.
  if (impl_->stop_requested.exchange(true)) return;
  // The loop-owned state is changed only by begin_stop on the loop thread. Posted before run(), it
  // runs as soon as run() starts.
  asio::post(impl_->io, [impl = impl_.get()] { impl->begin_stop(); });
}

}  // namespace lockwell::http
