// The event-driven HTTP server over raw sockets: what it does with requests, and its own
// defences (caps, deadlines, refusal before reading, stopping, what it tells of them). The
// budgets have suites of their own (body_budget_test.cpp, answer_budget_test.cpp), and so has
// reading requests as RFC 9112 has them (request_reading_test.cpp).

#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/http_server_testing.h"

namespace lockwell::http {
namespace {

using std::chrono::milliseconds;
using testing::Client;
using testing::Clock;
using testing::Serving;

Response echo(Request& request) {
  std::string body = request.method + " " + request.target +
                     " auth=" + std::string(request.header("authorization")) +
                     " body=" + request.body;
  return {200, "text/plain", {{"X-Peer", request.peer}}, std::move(body)};
}

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

// What arrives is what the handler sees (raw target, headers, body), answers go out in the
// order asked on one kept-alive connection, HEAD keeps the length without the body, and
// "Connection: close" and HTTP/1.0 close after the answer.
TEST(HttpServer, HandsOverRequestsAndKeepsConnectionsAlive) {
  Serving serving(echo, {});
  Client c(serving.port());
  ASSERT_TRUE(
      c.send("PUT /p/a%2Fb%0D%0A?q=1 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\n"
             "Content-Length: 5\r\n\r\nhello"
             "GET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string two = c.receive(2);
  EXPECT_NE(two.find("PUT /p/a%2Fb%0D%0A?q=1 auth=Bearer k body=hello"), std::string::npos) << two;
  EXPECT_NE(two.find("X-Peer: 127.0.0.1"), std::string::npos) << two;
  EXPECT_LT(two.find("body=hello"), two.find("GET /second")) << two;
  EXPECT_EQ(two.find("Connection: close"), std::string::npos) << two;

  ASSERT_TRUE(
      c.send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n"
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
    return Response{refusal == Refusal::kBodyTooLarge ? 413 : 400,
                    "text/plain",
                    {},
                    "refused " + std::string(method)};
  };
  Serving serving(
      [&](Request& r) {
        ++handled;
        return echo(r);
      },
      settings);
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

// Every connection turned away by a cap or cut off at a deadline is told, once, with the
// client's address: the socket's peer, or, for a connection from a trusted proxy once its
// headers are in, the last address of X-Forwarded-For. Another peer's X-Forwarded-For is not
// believed, and an unreadable one names the proxy.
TEST(HttpServer, TellsOfConnectionsTurnedAwayOrCutOffNamingTheClient) {
  Settings settings;
  settings.header_time = milliseconds(300);
  settings.body_time = milliseconds(600);
  settings.write_time = milliseconds(600);
  settings.idle_time = milliseconds(5000);
  settings.max_connections_per_address = 3;
  settings.trusted_proxies = {"127.0.0.1", "::1"};
  std::mutex told_mutex;
  std::vector<ConnectionEvent> told;
  settings.on_event = [&](const ConnectionEvent& event) {
    std::lock_guard lock(told_mutex);
    told.push_back(event);
  };
  Serving serving(
      [](Request&) {
        return Response{200, "text/plain", {}, std::string(8 << 20, 'x')};
      },
      settings);
  using Kind = ConnectionEvent::Kind;
  struct Case {
    const char* from;
    std::string request;
    Kind kind;
    std::string client;
  };
  const std::string slow_body = "PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n";
  const std::vector<Case> cases = {
      {"127.0.0.2", "GET /x HTTP/1.1\r\nHost", Kind::kHeaderDeadline, "127.0.0.2"},
      {"127.0.0.1", "GET /x HTTP/1.1\r\nX-Forwarded-For: 203.0.113.9\r\nHost",
       Kind::kHeaderDeadline, "127.0.0.1"},
      {"127.0.0.1", slow_body + "X-Forwarded-For: 203.0.113.9, 198.51.100.4\r\n\r\nabc",
       Kind::kBodyDeadline, "198.51.100.4"},
      {"127.0.0.1",
       slow_body + "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-For: [2001:db8::7]\r\n\r\n",
       Kind::kBodyDeadline, "2001:db8::7"},
      {"127.0.0.1", slow_body + "X-Forwarded-For: 1.2.3.4, evil\r\n\r\n", Kind::kBodyDeadline,
       "127.0.0.1"},
      {"127.0.0.3", slow_body + "X-Forwarded-For: 198.51.100.4\r\n\r\n", Kind::kBodyDeadline,
       "127.0.0.3"},
      {"127.0.0.4", "GET /x HTTP/1.1\r\nHost: t\r\n\r\n", Kind::kWriteDeadline, "127.0.0.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    {
      std::lock_guard lock(told_mutex);
      told.clear();
    }
    // The 8 MiB answer is more than the socket buffers of a client that reads nothing take.
    Client client(serving.port(), c.from);
    ASSERT_TRUE(client.send(c.request));
    // Reading nothing until its deadline has passed (what closed_by_peer reads is read fast).
    if (c.kind == Kind::kWriteDeadline) std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_TRUE(client.closed_by_peer(milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(50));
    std::lock_guard lock(told_mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, c.kind);
    EXPECT_EQ(told[0].client, c.client);
    const std::string line = describe(told[0], settings);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find(" " + c.client + ":"), std::string::npos) << line;
  }

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(serving.port(), "127.0.0.5"));
    ASSERT_TRUE(held.back()->send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  {
    std::lock_guard lock(told_mutex);
    told.clear();
  }
  Client extra(serving.port(), "127.0.0.5");
  EXPECT_TRUE(extra.receive_head().starts_with("HTTP/1.1 503"));
  std::lock_guard lock(told_mutex);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, Kind::kOverAddressCap);
  EXPECT_EQ(describe(told[0], settings),
            "refused a connection from 127.0.0.5: the cap on open connections from one address "
            "(3) is reached");
  EXPECT_EQ(describe({Kind::kHeaderDeadline, "192.0.2.7"}, settings),
            "closed the connection of 192.0.2.7: its request line and headers did not arrive "
            "within 0.3 s");
  EXPECT_EQ(describe({Kind::kWriteDeadline, "192.0.2.7"}, settings),
            "closed the connection of 192.0.2.7: it did not take its answer within 0.6 s");
}

// A trusted proxy that is not an IP address is refused when binding.
TEST(HttpServer, RefusesATrustedProxyThatIsNoAddress) {
  Settings settings;
  settings.trusted_proxies = {"proxy.example"};
  const auto server = Server::bind("127.0.0.1", 0, echo, settings);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error(), "the trusted proxy proxy.example is not an IP address");
}

// stop() with idle keep-alive clients, clients trickling a request and one request being
// handled: the handled one is answered, everyone else is closed at once, run() returns.
TEST(HttpServer, StopsAtOnceWithIdleAndTricklingClients) {
  std::atomic<bool> in_handler{false};
  auto serving = std::make_unique<Serving>(
      [&](Request& r) {
        if (r.target == "/slow") {
          in_handler = true;
          std::this_thread::sleep_for(milliseconds(300));
        }
        return echo(r);
      },
      Settings{});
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
