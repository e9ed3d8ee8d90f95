/*
 * Runs two loopback test servers. FakeServer runs a cpp-httplib server on its own thread and sends
 * every request, whatever the method, through handle. handle records the request and answers with
 * the reply that answer stored for that path. replies_ and requests_ share mutex_ because handle
 * runs on server threads while the test calls answer and requests. The constructor returns only
 * once the server is running, and the destructor stops it before joining the thread. SilentServer
 * binds and listens but never accepts.
 */
#include "tests/support/fake_relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/tcp_client.h"

namespace lockwell::relay_client::testing {
namespace {

// A socket bound to 127.0.0.1 on a port the system picks; returns fd and port.
std::pair<int, int> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

FakeServer::FakeServer() {
  auto handler = [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  // Stopping waits for idle kept-alive connections of the shared client to time out.
  server_.set_keep_alive_timeout(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  server_.stop();
  thread_.join();
}

void FakeServer::answer(const std::string& path, Canned reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeServer::handle(const httplib::Request& request, httplib::Response& response) {
  // This is the answer whenever no canned reply matches the request's path.
  Canned reply{404, R"({"error":"not_found","message":"no canned reply"})"};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(Recorded{request.method, request.path, request.target, request.body,
                                 request.headers, request.remote_port});
    // The lookup uses the decoded path without its query, so GET /a?x=1 and DELETE /a get the same
    // canned reply.
    if (auto it = replies_.find(request.path); it != replies_.end()) reply = it->second;
  }
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  // With an empty body no content is set, so the reply carries only its status and headers.
  if (!reply.body.empty()) response.set_content(reply.body, reply.content_type.c_str());
}

int closed_port() { return test::free_port(); }

SilentServer::SilentServer() {
  std::tie(fd_, port_) = bind_loopback();
  // Up to the backlog of 16, clients finish connecting in the kernel and then wait forever, since
  // nothing calls accept.
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
}

SilentServer::~SilentServer() { ::close(fd_); }

}  // namespace lockwell::relay_client::testing
