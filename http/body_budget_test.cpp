// The request-body budget over raw sockets: bodies being received and bodies waiting for a
// worker hold it, a body that does not fit (in the budget, or in its address's share of it) is
// answered 503 before any of it is read, and every way a request or a connection can end gives
// its reservation back exactly once, in all and from its address's share.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "tests/support/http_server_testing.h"

namespace lockwell::http {
namespace {

using std::chrono::milliseconds;
using testing::Client;
using testing::Clock;
using testing::Serving;

constexpr std::size_t kMiB = 1024 * 1024;

// /wait holds its worker until `go` is set, /throw throws; anything else answers the size of
// the body it got.
Handler sizing(const std::atomic<bool>& go) {
  return [&go](Request& request) {
    if (request.target == "/throw") throw std::runtime_error("handler failed");
    if (request.target == "/wait") {
      while (!go.load()) std::this_thread::sleep_for(milliseconds(5));
    }
    return Response{200, "text/plain", {}, "got " + std::to_string(request.body.size())};
  };
}

std::string put(std::size_t length, std::string_view extra_headers = "") {
  return "PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         std::string(extra_headers) + "\r\n";
}

// Waits (generously) for `count` to become `want`; returns the last value seen.
std::size_t becomes(const std::function<std::size_t()>& count, std::size_t want) {
  std::size_t now = count();
  for (int i = 0; i < 500 && now != want; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    now = count();
  }
  return now;
}

std::size_t reserved_becomes(Server& server, std::size_t want) {
  return becomes([&server] { return server.body_bytes_reserved(); }, want);
}

std::size_t addresses_become(Server& server, std::size_t want) {
  return becomes([&server] { return server.body_addresses_holding(); }, want);
}

// A body as large as the whole budget gets in from `source` and is handled.
void whole_budget_gets_in(int port, std::size_t budget, const char* source = "127.0.0.9") {
  Client c(port, source);
  ASSERT_TRUE(c.send(put(budget) + std::string(budget, 'b')));
  const std::string answer = c.receive();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("got " + std::to_string(budget)), std::string::npos) << answer;
}

// Requests ended every way there is, one after another from 127.0.0.1 against a budget that
// takes exactly one body of the largest size (and so does each address's share of it): after
// each, nothing stays reserved, no address is left in the table of shares, and that largest
// body still gets in, from another address and from the same one. A reservation leaked (or
// given back twice, which wraps the count) by any of these paths, in all or from the address's
// share, fails here.
TEST(HttpBodyBudget, EveryWayARequestEndsGivesItsReservationBack) {
  std::atomic<bool> go{true};
  Settings settings;
  settings.max_body_bytes = kMiB;
  settings.body_budget_bytes = kMiB;
  settings.max_connections_per_address = 64;
  settings.header_time = milliseconds(1000);
  settings.body_time = milliseconds(1000);
  Serving serving(sizing(go), settings);
  Server& server = serving.server();
  const int port = serving.port();
  const std::string chunk = std::string(600 * 1024, 'c');
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", chunk.size());

  struct Ending {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Ending> endings = {
      {"answered", [&] { whole_budget_gets_in(port, kMiB); }},
      {"handler threw",
       [&] {
         Client c(port);
         ASSERT_TRUE(c.send("PUT /throw HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" +
                            std::string(100, 'x')));
         EXPECT_TRUE(c.receive().starts_with("HTTP/1.1 500"));
       }},
      {"client closed part way through the body",
       [&] {
         Client c(port);
         ASSERT_TRUE(c.send(put(kMiB) + "partial"));
         EXPECT_EQ(reserved_becomes(server, kMiB), kMiB) << "not reserved while being received";
         EXPECT_EQ(server.body_addresses_holding(), 1u) << "not counted against its address";
       }},
      {"client closed after 100 Continue",
       [&] {
         Client c(port);
         ASSERT_TRUE(c.send(put(kMiB, "Expect: 100-continue\r\n")));
         EXPECT_EQ(c.receive_head(), "HTTP/1.1 100 Continue\r\n\r\n");
       }},
      {"body deadline passed",
       [&] {
         Client c(port);
         ASSERT_TRUE(c.send(put(kMiB) + "slow"));
         EXPECT_TRUE(c.closed_by_peer(milliseconds(5000)));
       }},
      {"chunked body past the limit",
       [&] {
         Client c(port);
         ASSERT_TRUE(c.send("PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            std::string(hex) + "\r\n" + chunk + "\r\n" + hex + "\r\n" + chunk +
                            "\r\n"));
         EXPECT_TRUE(c.receive().starts_with("HTTP/1.1 413"));
       }},
      {"broken chunk",
       [&] {
         Client c(port);
         ASSERT_TRUE(
             c.send("PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nabcde\r\nzz\r\n"));
         EXPECT_TRUE(c.receive().starts_with("HTTP/1.1 400"));
       }},
      {"chunked body answered",
       [&] {
         Client c(port);
         ASSERT_TRUE(
             c.send("PUT /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nabcde\r\n0\r\n\r\n"));
         EXPECT_NE(c.receive().find("got 5"), std::string::npos);
       }},
      {"announced over the limit",
       [&] {
         Client c(port);
         ASSERT_TRUE(c.send(put(2 * kMiB)));
         EXPECT_TRUE(c.receive().starts_with("HTTP/1.1 413"));
       }},
      {"pipelined with a request after it",
       [&] {
         Client c(port);
         ASSERT_TRUE(c.send(put(3) + "abc" + "GET /y HTTP/1.1\r\nHost: t\r\n\r\n" + put(2) + "de"));
         const std::string answers = c.receive(3);
         EXPECT_NE(answers.find("got 3"), std::string::npos) << answers;
         EXPECT_NE(answers.find("got 2"), std::string::npos) << answers;
       }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    ending.run();
    EXPECT_EQ(reserved_becomes(server, 0), 0u);
    EXPECT_EQ(addresses_become(server, 0), 0u) << "an address left in the table of shares";
    whole_budget_gets_in(port, kMiB);
    whole_budget_gets_in(port, kMiB, "127.0.0.1");
  }
}

// While connections are capped per address, the bodies from one address hold at most its
// share of the budget: a quarter, never less than one body of the largest size. One address
// trickling largest bodies on several connections fills its share; its next body, large or
// small, is answered 503 with Retry-After before any of it is read, while another address's
// largest body still gets in and is handled. Without the cap (behind a proxy) there is no
// share: one address can fill the whole budget, and then nobody's body gets in.
TEST(HttpBodyBudget, ASecondAddressGetsItsBodyInWhileTheFirstHoldsItsShare) {
  struct Case {
    const char* name;
    std::size_t per_address_cap;
    std::size_t budget;
    std::size_t first_holds;  // largest bodies the first address gets in before it is refused
    bool second_gets_in;
  };
  const std::vector<Case> cases = {
      {"a quarter of the budget", 64, 8 * kMiB, 2, true},
      {"never less than one largest body", 64, 2 * kMiB, 1, true},
      {"no share without the per-address cap", 0, 4 * kMiB, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> go{true};
    Settings settings;
    settings.max_body_bytes = kMiB;
    settings.body_budget_bytes = c.budget;
    settings.max_connections_per_address = c.per_address_cap;
    Serving serving(sizing(go), settings);
    Server& server = serving.server();
    const int port = serving.port();

    std::vector<std::unique_ptr<Client>> trickling;
    for (std::size_t i = 0; i < c.first_holds; ++i) {
      trickling.push_back(std::make_unique<Client>(port, "127.0.0.1"));
      ASSERT_TRUE(trickling.back()->send(put(kMiB) + "part of it"));
      ASSERT_EQ(reserved_becomes(server, (i + 1) * kMiB), (i + 1) * kMiB);
    }
    EXPECT_EQ(server.body_addresses_holding(), c.per_address_cap > 0 ? 1u : 0u);
    for (const std::string& request : {put(kMiB) + "part", put(10) + "0123456789"}) {
      Client refused(port, "127.0.0.1");
      ASSERT_TRUE(refused.send(request));
      const std::string answer = refused.receive();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
      EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(refused.closed_by_peer(milliseconds(3000)));
    }

    Client second(port, "127.0.0.2");
    // Turned away, it may find the connection closing before all of its body is sent.
    const bool sent = second.send(put(kMiB) + std::string(kMiB, 's'));
    const std::string answer = second.receive();
    if (c.second_gets_in) {
      EXPECT_TRUE(sent);
      EXPECT_NE(answer.find("got 1048576"), std::string::npos) << answer.substr(0, 200);
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer.substr(0, 200);
    }
    EXPECT_EQ(reserved_becomes(server, c.first_holds * kMiB), c.first_holds * kMiB);

    trickling.clear();
    EXPECT_EQ(reserved_becomes(server, 0), 0u);
    EXPECT_EQ(addresses_become(server, 0), 0u);
  }
}

// Bodies being received and bodies read but waiting for the one worker fill the budget: a body
// that does not fit is answered 503 with Retry-After before any of it is read (also when it
// waits for "100 Continue", which it does not get), and its handler never runs; a request
// without a body is still served. As the bodies are let go, the budget comes back.
TEST(HttpBodyBudget, ABodyThatDoesNotFitIsRefusedAtOnce) {
  std::atomic<bool> go{false};
  std::atomic<int> handled{0};
  Settings settings;
  settings.max_body_bytes = kMiB;
  settings.body_budget_bytes = 2 * kMiB;
  settings.workers = 1;
  const Handler inner = sizing(go);
  Serving serving(
      [&](Request& r) {
        ++handled;
        return inner(r);
      },
      settings);
  Server& server = serving.server();
  const int port = serving.port();

  Client blocker(port, "127.0.0.2");
  ASSERT_TRUE(blocker.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (handled.load() == 0) std::this_thread::sleep_for(milliseconds(5));
  Client queued(port, "127.0.0.3");
  ASSERT_TRUE(queued.send(put(kMiB) + std::string(kMiB, 'q')));
  Client holder(port, "127.0.0.4");
  ASSERT_TRUE(holder.send(put(kMiB) + "part of it"));
  ASSERT_EQ(reserved_becomes(server, 2 * kMiB), 2 * kMiB);

  for (const std::string& request : {put(10) + "0123456789", put(1, "Expect: 100-continue\r\n")}) {
    Client refused(port, "127.0.0.5");
    ASSERT_TRUE(refused.send(request));
    const std::string answer = refused.receive();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(refused.closed_by_peer(milliseconds(3000)));
  }
  EXPECT_EQ(handled.load(), 1) << "a refused body reached the handler";
  EXPECT_EQ(server.body_bytes_reserved(), 2 * kMiB);

  go = true;
  EXPECT_NE(blocker.receive().find("got 0"), std::string::npos);
  EXPECT_NE(queued.receive().find("got 1048576"), std::string::npos);
  EXPECT_EQ(reserved_becomes(server, kMiB), kMiB) << "the handled body's reservation";
  Client plain(port, "127.0.0.6");
  ASSERT_TRUE(plain.send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(plain.receive().find("got 0"), std::string::npos);
  Client fits(port, "127.0.0.7");
  ASSERT_TRUE(fits.send(put(kMiB) + std::string(kMiB, 'f')));
  EXPECT_NE(fits.receive().find("got 1048576"), std::string::npos);
  EXPECT_EQ(reserved_becomes(server, kMiB), kMiB);
}

// stop() while one body is being received and another waits for the worker: the waiting one
// is still handled, the other dropped, and nothing stays reserved once run() returns.
TEST(HttpBodyBudget, StoppingGivesEveryReservationBack) {
  std::atomic<bool> go{false};
  std::atomic<int> handled{0};
  Settings settings;
  settings.max_body_bytes = kMiB;
  settings.workers = 1;
  const Handler inner = sizing(go);
  Serving serving(
      [&](Request& r) {
        ++handled;
        return inner(r);
      },
      settings);
  Server& server = serving.server();
  const int port = serving.port();
  Client blocker(port);
  ASSERT_TRUE(blocker.send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  while (handled.load() == 0) std::this_thread::sleep_for(milliseconds(5));
  // A small body in the same segment as its headers is read as soon as they are: reserved,
  // it is on its way to the worker's queue.
  Client queued(port);
  ASSERT_TRUE(queued.send(put(100) + std::string(100, 'q')));
  ASSERT_EQ(reserved_becomes(server, 100), 100u);
  Client receiving(port);
  ASSERT_TRUE(receiving.send(put(kMiB) + "part"));
  ASSERT_EQ(reserved_becomes(server, kMiB + 100), kMiB + 100);

  server.stop();
  EXPECT_TRUE(receiving.closed_by_peer(milliseconds(2000)));
  go = true;
  EXPECT_NE(queued.receive().find("got 100"), std::string::npos);
  serving.join();
  EXPECT_EQ(server.body_bytes_reserved(), 0u);
}

}  // namespace
}  // namespace lockwell::http
