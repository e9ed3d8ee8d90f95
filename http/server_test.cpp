// The event-driven HTTP server over raw sockets: what it does with requests, and its own
// defences (caps, deadlines, refusal before reading, the answer budget, stopping).

#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// Answers held for clients that do not read stay within the budget: past it, no new request
// is read until the stalled writer's deadline closes it.
TEST(HttpServer, AnswersHeldForSlowReadersStayWithinTheBudget) {
  Settings settings;
  settings.answer_budget_bytes = 1024 * 1024;
  settings.write_time = milliseconds(1500);
  Serving serving(
      [](Request& r) {
        return Response{200, "text/plain", {}, std::string(r.target == "/big" ? 8 << 20 : 10, 'x')};
      },
      settings);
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
  Serving serving(
      [&](Request&) {
        ++handled;
        return Response{
            200, "text/plain", {}, std::string(8 << 20, 'x')};  // more than a socket takes
      },
      settings);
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
  for (int i = 0; i < 100 && handled.load() < 20; ++i)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(handled.load(), 20);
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
