// How the relay's HTTP server treats connections, over raw sockets to a real relay process:
// stopping with idle and trickling clients, bodies refused from their announced length, the
// connection cap, metrics and the request log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"

namespace lockwell::relay_server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

int port_of(const std::string& base_url) {
  return std::stoi(base_url.substr(base_url.rfind(':') + 1));
}

// A plain TCP connection to the relay, closed with the object.
class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the peer closes or `wait` passes without a byte.
  std::string receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string text;
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.find("\r\n\r\n") != std::string::npos && complete(text)) break;
    }
    return text;
  }
  // Whether the peer closes the connection within `wait` (whatever it still sends first is
  // dropped).
  bool closed_by_peer(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    char buffer[4096];
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      closed_ = ::recv(fd_, buffer, sizeof buffer, 0) <= 0;
    }
    return true;
  }

 private:
  static bool complete(const std::string& text) {
    const auto head_end = text.find("\r\n\r\n");
    const auto at = text.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return true;
    return text.size() >= head_end + 4 + std::stoul(text.substr(at + 16));
  }
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A loopback port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// SIGTERM while one client idles on a kept-alive connection and others trickle a request a
// byte at a time: the relay stops within the second and exits cleanly. (Before, the idle
// connection held it for the keep-alive timeout and a trickle for as long as it lasted.)
TEST(RelayServing, StopsWithinASecondWithIdleAndTricklingClients) {
  test::RelayProcess relay;
  const int port = port_of(relay.base_url());
  Socket idle(port);
  ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n"));
  ASSERT_NE(idle.receive().find("200 OK"), std::string::npos);

  std::vector<std::unique_ptr<Socket>> tricklers;
  for (int i = 0; i < 20; ++i) tricklers.push_back(std::make_unique<Socket>(port));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: relay\r\nX-Slow: ";
    for (std::size_t i = 0; !done.load(); ++i) {
      for (auto& s : tricklers) s->send(std::string(1, i < request.size() ? request[i] : 'a'));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto start = Clock::now();
  const int status = relay.stop();
  const auto took = Clock::now() - start;
  done = true;
  trickle.join();
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(idle.closed_by_peer(std::chrono::milliseconds(100)));
}

// A body announced over the limit is refused from the headers alone: the 413 comes while the
// client has sent none of the 10 GiB, and the connection closes (the body is never read).
// Chunked bodies announce nothing: one over the limit ends its connection once the limit is
// passed, and the relay keeps answering.
TEST(RelayServing, RefusesAnOversizedBodyBeforeReadingIt) {
  test::RelayProcess relay;
  const int port = port_of(relay.base_url());
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    Socket s(port);
    ASSERT_TRUE(s.send("PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\n" + expect +
                       "Content-Length: 10737418240\r\n\r\n"));
    const std::string answer = s.receive();
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"body_too_large\""), std::string::npos) << answer;
    EXPECT_TRUE(s.closed_by_peer(std::chrono::seconds(5)));
  }
  {
    Socket s(port);
    ASSERT_TRUE(s.send("PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    int sent = 0;
    while (sent < 64 && s.send(chunk)) ++sent;
    EXPECT_LT(sent, 64) << "the relay took 64 MiB of one request";
    EXPECT_TRUE(s.closed_by_peer(std::chrono::seconds(5)));
  }
  const Answer health = Api(relay.base_url()).get("/healthz");
  EXPECT_EQ(health.status, 200);
}

// A method the relay does not serve on a path it knows answers 405 "method_not_allowed", also
// for methods no route uses at all.
TEST(RelayServing, MethodsNotServedOnAKnownPathAnswer405) {
  test::RelayProcess relay;
  for (const std::string request :
       {"OPTIONS /projects/p/keys HTTP/1.1\r\nHost: relay\r\n\r\n",
        "PATCH /projects/p/keys HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\n{}",
        "POST /healthz HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n"}) {
    Socket s(port_of(relay.base_url()));
    ASSERT_TRUE(s.send(request));
    const std::string answer = s.receive();
    EXPECT_NE(answer.find("HTTP/1.1 405"), std::string::npos) << request << answer;
    EXPECT_NE(answer.find("\"method_not_allowed\""), std::string::npos) << answer;
  }
}

// Connections beyond --max-connections are answered 503 "busy" at once instead of waiting
// behind the open ones; once those close, new clients are served again.
TEST(RelayServing, RefusesConnectionsBeyondTheCap) {
  test::RelayProcess relay({"--max-connections", "3"});
  const int port = port_of(relay.base_url());
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Socket>(port));
    ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n"));
    ASSERT_NE(held.back()->receive().find("200 OK"), std::string::npos);
  }
  {
    Socket extra(port);
    ASSERT_TRUE(extra.send("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n"));
    const std::string answer = extra.receive();
    EXPECT_NE(answer.find("HTTP/1.1 503"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"busy\""), std::string::npos) << answer;
  }
  held.clear();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = Api(relay.base_url()).get("/healthz").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

// /metrics lives on its own address only, counts requests by route pattern and status, and
// neither it nor the request log shows an id, email, name, token or body.
TEST(RelayServing, MetricsAndTheRequestLogNameRoutesNotPeople) {
  const int metrics_port = free_port();
  test::RelayProcess relay({"--metrics-listen", "127.0.0.1:" + std::to_string(metrics_port)});
  const Api a(relay.base_url());
  EXPECT_EQ(a.get("/metrics").status, 404);

  const TestPerson ann = register_person(a, "ann.metrics@example.com");
  const Answer created = a.send("POST", "/projects", {{"name", "secret-project-name"}}, ann.token);
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string project = created.body["project"]["id"];
  const std::string ciphertext = ciphertext_for(1);
  ASSERT_EQ(a.send("PUT", "/projects/" + project + "/keys/SECRET_NAME",
                   {{"ciphertext", ciphertext}, {"expected_version", 1}}, ann.token)
                .status,
            200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.get("/projects/" + project + "/keys", ann.token).status, 200);
  EXPECT_EQ(a.get("/projects/" + project + "/keys", "not-a-token").status, 401);

  const std::string metrics = Api("http://127.0.0.1:" + std::to_string(metrics_port)).get("/metrics").raw;
  EXPECT_NE(metrics.find("lockwell_relay_requests_total{method=\"GET\",route=\"/projects/{id}/"
                         "keys\",status=\"200\"} 3"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("route=\"/projects/{id}/keys\",status=\"401\"} 1"), std::string::npos);
  EXPECT_NE(metrics.find("lockwell_relay_request_duration_seconds_count{route=\"/projects/{id}/"
                         "keys\"} 4"),
            std::string::npos);
  EXPECT_NE(metrics.find("lockwell_relay_open_connections "), std::string::npos);
  EXPECT_NE(metrics.find("lockwell_relay_database_errors_total 0"), std::string::npos);

  relay.stop();
  const std::string log = read_text(relay.log_path());
  EXPECT_NE(log.find("GET /projects/{id}/keys 200"), std::string::npos) << log;
  for (const std::string& text : {metrics, log}) {
    for (const std::string& secret :
         {ann.email, ann.id, ann.token, project, std::string("secret-project-name"),
          std::string("SECRET_NAME"), ciphertext.substr(0, 40), std::string("not-a-token")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "leaked: " << secret;
    }
  }
}

}  // namespace
}  // namespace lockwell::relay_server::testing
