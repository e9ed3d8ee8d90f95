// The event-driven HTTP server over raw sockets: what it does with requests, and its own
// defences (caps, deadlines, refusal before reading, the answer budget, stopping).

#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lockwell::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A plain TCP connection to the server from `source` (127.0.0.x), closed with the object.
class Client {
 public:
  explicit Client(int port, const char* source = "127.0.0.1")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` answers are complete, the peer closes, or `wait` passes without a byte.
  std::string receive(int count = 1, milliseconds wait = milliseconds(5000)) {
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
  // Reads until a blank line ends a head (an interim answer, or an answer to HEAD).
  std::string receive_head(milliseconds wait = milliseconds(5000)) {
    std::string text;
    char byte;
    while (!text.ends_with("\r\n\r\n")) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || ::recv(fd_, &byte, 1, 0) <= 0) break;
      text += byte;
    }
    return text;
  }
  // Whether the peer closes within `wait` (whatever it still sends is dropped).
  bool closed_by_peer(milliseconds wait) {
    const auto until = Clock::now() + wait;
    char buffer[65536];
    while (!closed_) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      closed_ = ::recv(fd_, buffer, sizeof buffer, 0) <= 0;
    }
    return true;
  }
  void set_receive_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

 private:
  // Answers in `text` whose headers and Content-Length bytes of body have arrived.
  static int complete_answers(const std::string& text) {
    int count = 0;
    std::size_t at = 0;
    for (;;) {
      const auto head_end = text.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return count;
      const std::string head = text.substr(at, head_end - at);
      std::size_t length = 0;
      if (const auto cl = head.find("Content-Length: "); cl != std::string::npos) {
        length = std::stoul(head.substr(cl + 16));
      }
      if (text.size() < head_end + 4 + length) return count;
      at = head_end + 4 + length;
      ++count;
    }
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// A server on a free loopback port, run on its own thread until the fixture ends.
class Serving {
 public:
  Serving(Handler handler, Settings settings) {
    auto bound = Server::bind("127.0.0.1", 0, std::move(handler), std::move(settings));
    if (!bound) throw std::runtime_error(bound.error());
    server_ = std::move(*bound);
    thread_ = std::thread([this] {
      server_->run();
      returned_ = true;
    });
  }
  ~Serving() {
    server_->stop();
    thread_.join();
  }
  Server& server() { return *server_; }
  int port() const { return server_->port(); }
  bool returned() const { return returned_.load(); }
  void join() { thread_.join(); thread_ = std::thread([] {}); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

Response echo(Request& request) {
  std::string body = request.method + " " + request.target + " auth=" +
                     std::string(request.header("authorization")) + " body=" + request.body;
  return {200, "text/plain", {{"X-Peer", request.peer}}, std::move(body)};
}

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

// What arrives is what the handler sees (raw target, headers, body), answers go out in the
// order asked on one kept-alive connection, HEAD keeps the length without the body, and
// "Connection: close" and HTTP/1.0 close after the answer.
TEST(HttpServer, HandsOverRequestsAndKeepsConnectionsAlive) {
  Serving serving(echo, {});
  Client c(serving.port());
  ASSERT_TRUE(c.send("PUT /p/a%2Fb%0D%0A?q=1 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\n"
                     "Content-Length: 5\r\n\r\nhello"
                     "GET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string two = c.receive(2);
  EXPECT_NE(two.find("PUT /p/a%2Fb%0D%0A?q=1 auth=Bearer k body=hello"), std::string::npos) << two;
  EXPECT_NE(two.find("X-Peer: 127.0.0.1"), std::string::npos) << two;
  EXPECT_LT(two.find("body=hello"), two.find("GET /second")) << two;
  EXPECT_EQ(two.find("Connection: close"), std::string::npos) << two;

  ASSERT_TRUE(c.send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n"
                     "GET /after-head HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string head = c.receive_head();
  EXPECT_NE(head.find("Content-Length: 19"), std::string::npos) << head;  // "HEAD /h auth= body="
  EXPECT_NE(c.receive().find("\r\n\r\nGET /after-head auth= body="), std::string::npos)
      << "the answer to HEAD carried a body";

  ASSERT_TRUE(c.send("GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(c.receive().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closed_by_peer(milliseconds(1000)));

  Client old(serving.port());
  ASSERT_TRUE(old.send("GET /old HTTP/1.0\r\n\r\n"));
  EXPECT_NE(old.receive().find("HTTP/1.0 200"), std::string::npos);
  EXPECT_TRUE(old.closed_by_peer(milliseconds(1000)));
}

// Bytes that are not a request, a body announced over the limit (with or without waiting for
// "100 Continue"), and a chunked body that passes it: the server answers by itself, the
// handler never runs, and the connection closes. A 10 GiB announcement is refused while
// none of it was sent.
TEST(HttpServer, RefusesBadRequestsAndOversizedBodiesBeforeReading) {
  std::atomic<int> handled{0};
  Settings settings;
  settings.max_body_bytes = 1024;
  settings.refuse = [](Refusal refusal, std::string_view method) {
    return Response{refusal == Refusal::kBodyTooLarge ? 413 : 400, "text/plain", {},
                    "refused " + std::string(method)};
  };
  Serving serving([&](Request& r) { ++handled; return echo(r); }, settings);
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"PUT /x HTTP/1.1\r\nContent-Length: 10737418240\r\n\r\n", "HTTP/1.1 413"},
      {"PUT /x HTTP/1.1\r\nContent-Length: 1025\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 413"},
      {"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
           "\r\n",
       "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    Client client(serving.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string answer = client.receive();
    EXPECT_TRUE(answer.starts_with(c.status)) << c.request << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(client.closed_by_peer(milliseconds(3000))) << c.request;
  }
  EXPECT_EQ(handled.load(), 0);

  // Within the limit, a client that waits for "100 Continue" gets it, then its answer.
  Client waiting(serving.port());
  ASSERT_TRUE(waiting.send("PUT /x HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(waiting.receive_head(milliseconds(2000)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(waiting.send("abc"));
  EXPECT_NE(waiting.receive().find("body=abc"), std::string::npos);
}

// Connections beyond the per-address cap are answered 503 at once; another address is not
// affected, and a closed connection frees its place.
TEST(HttpServer, CapsConnectionsPerAddress) {
  Settings settings;
  settings.max_connections_per_address = 2;
  Serving serving(echo, settings);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>(serving.port()));
    ASSERT_TRUE(held.back()->send(kGet));
    ASSERT_NE(held.back()->receive().find("200 OK"), std::string::npos);
  }
  {
    Client extra(serving.port());
    ASSERT_TRUE(extra.send(kGet));
    const std::string answer = extra.receive();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_TRUE(extra.closed_by_peer(milliseconds(3000)));
  }
  Client other(serving.port(), "127.0.0.2");
  ASSERT_TRUE(other.send(kGet));
  const std::string answer = other.receive();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Peer: 127.0.0.2"), std::string::npos) << answer;
  EXPECT_EQ(serving.server().open_connections(), 3u);

  held.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    Client again(serving.port());
    served = again.send(kGet) && again.receive().find("200 OK") != std::string::npos;
    if (!served) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// The request line and headers must all arrive within the header time of the first byte: a
// client trickling them a byte at a time is cut off then, not when it pauses.
TEST(HttpServer, TricklingHeadersMeetTheirDeadline) {
  Settings settings;
  settings.header_time = milliseconds(800);
  settings.idle_time = milliseconds(5000);
  Serving serving(echo, settings);
  Client slow(serving.port());
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string request = "GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: ";
    for (std::size_t i = 0; !done.load() && i < 100; ++i) {
      slow.send(std::string(1, i < request.size() ? request[i] : 'a'));
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  const auto start = Clock::now();
  const bool closed = slow.closed_by_peer(milliseconds(4000));
  const auto took = Clock::now() - start;
  done = true;
  trickle.join();
  EXPECT_TRUE(closed);
  EXPECT_GE(took, milliseconds(700));
  EXPECT_LT(took, milliseconds(2500));
}

// Answers held for clients that do not read stay within the budget: past it, no new request
// is read until the stalled writer's deadline closes it.
TEST(HttpServer, AnswersHeldForSlowReadersStayWithinTheBudget) {
  Settings settings;
  settings.answer_budget_bytes = 1024 * 1024;
  settings.write_time = milliseconds(1500);
  Serving serving([](Request& r) {
    return Response{200, "text/plain", {}, std::string(r.target == "/big" ? 8 << 20 : 10, 'x')};
  }, settings);
  Client stalled(serving.port());
  stalled.set_receive_buffer(4096);
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(300));

  Client next(serving.port(), "127.0.0.2");
  const auto start = Clock::now();
  ASSERT_TRUE(next.send(kGet));
  const std::string answer = next.receive(1, milliseconds(5000));
  const auto took = Clock::now() - start;
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_GE(took, milliseconds(900)) << "read while the budget was spent";
  EXPECT_EQ(serving.server().open_connections(), 1u) << "the stalled writer is still open";
}

// Requests already read when the budget fills wait unhandled until answers drain: many clients
// asking at once and reading nothing get no more answers built than pass the budget plus one
// per worker, however many they are. Once they go away, the requests left are handled.
TEST(HttpServer, ASpentBudgetHoldsBackRequestsAlreadyRead) {
  Settings settings;
  settings.answer_budget_bytes = 16 << 20;
  settings.workers = 2;
  std::atomic<int> handled{0};
  Serving serving([&](Request&) {
    ++handled;
    return Response{200, "text/plain", {}, std::string(8 << 20, 'x')};  // more than a socket takes
  }, settings);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Client>(serving.port(), i % 2 ? "127.0.0.2" : "127.0.0.3"));
    stalled.back()->set_receive_buffer(4096);
    ASSERT_TRUE(stalled.back()->send(kGet));
  }
  std::this_thread::sleep_for(milliseconds(500));
  // Two answers of 8 MiB pass 16 MiB; each worker may finish the one it had begun.
  EXPECT_LE(handled.load(), 2 + 2);
  stalled.clear();
  for (int i = 0; i < 100 && handled.load() < 20; ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(handled.load(), 20);
}

// stop() with idle keep-alive clients, clients trickling a request and one request being
// handled: the handled one is answered, everyone else is closed at once, run() returns.
TEST(HttpServer, StopsAtOnceWithIdleAndTricklingClients) {
  std::atomic<bool> in_handler{false};
  auto serving = std::make_unique<Serving>([&](Request& r) {
    if (r.target == "/slow") {
      in_handler = true;
      std::this_thread::sleep_for(milliseconds(300));
    }
    return echo(r);
  }, Settings{});
  const int port = serving->port();
  std::vector<std::unique_ptr<Client>> idle, trickling;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(idle.back()->send(kGet));
    ASSERT_NE(idle.back()->receive().find("200 OK"), std::string::npos);
    trickling.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(trickling.back()->send("GET /t HTTP/1.1\r\nHost"));
  }
  Client handled(port);
  ASSERT_TRUE(handled.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (!in_handler.load()) std::this_thread::sleep_for(milliseconds(5));

  const auto start = Clock::now();
  serving->server().stop();
  for (auto& c : idle) EXPECT_TRUE(c->closed_by_peer(milliseconds(200)));
  for (auto& c : trickling) EXPECT_TRUE(c->closed_by_peer(milliseconds(200)));
  const std::string answer = handled.receive();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  serving->join();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(serving->returned());
}

// Busy keep-alive clients while the server stops: every request is answered whole or its
// connection closed, nothing hangs, and run() returns within the grace.
TEST(HttpServer, StopsWhileClientsKeepAsking) {
  Settings settings;
  settings.workers = 3;
  auto serving = std::make_unique<Serving>(echo, settings);
  const int port = serving->port();
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&, i] {
      Client c(port, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
      for (;;) {
        if (!c.send(kGet)) return;
        const std::string answer = c.receive(1, milliseconds(2000));
        if (answer.find("200 OK") == std::string::npos) return;
        ++answered;
        if (answer.find("Connection: close") != std::string::npos) return;
      }
    });
  }
  while (answered.load() < 200) std::this_thread::sleep_for(milliseconds(5));
  const auto start = Clock::now();
  serving->server().stop();
  for (auto& c : clients) c.join();
  serving->join();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(serving->returned());
}

// stop() before run(): run() returns at once.
TEST(HttpServer, StopBeforeRunReturnsAtOnce) {
  auto server = Server::bind("127.0.0.1", 0, echo, {});
  ASSERT_TRUE(server.has_value()) << server.error();
  (*server)->stop();
  const auto start = Clock::now();
  (*server)->run();
  EXPECT_LT(Clock::now() - start, milliseconds(500));
}

}  // namespace
}  // namespace lockwell::http
