// The answer budget over raw sockets: large answers held for clients that read nothing stay
// within it (and within each address's share), one that does not fit is answered 503 at once
// and nobody waits, and a handler may ask for its answer's room itself.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "tests/support/http_server_testing.h"

namespace lockwell::http {
namespace {

using std::chrono::milliseconds;
using testing::Client;
using testing::Serving;

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

// Large answers held for clients that do not read stay within the budget, and one that does
// not fit is answered 503 with Retry-After at once instead of waiting: many clients asking for
// large answers and reading nothing get only as many built and held as the budget (or, while
// connections are capped per address, each address's share of it) takes, and meanwhile every
// other client is served: a small answer, an answer to a POST (never refused: the request may
// have changed something), and a large one from another address while the share leaves room.
// Once the stalled readers go, their room is back.
TEST(HttpServer, LargeAnswersThatDoNotFitAreRefusedAndNobodyWaits) {
  constexpr std::size_t kLarge = 6 << 20;
  constexpr std::size_t kHeld = kLarge + 256;  // with its frame
  struct Case {
    std::size_t per_address_cap;
    int held_from_one_address;  // of 5 stalled readers on 127.0.0.3
    int held_from_another;      // of 2 stalled readers on 127.0.0.4
  };
  const std::vector<Case> cases = {
      {0, 2, 0},   // no share: two fill the budget of 16 MiB
      {10, 1, 1},  // a share of one largest answer (a quarter would be less)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cap per address " + std::to_string(c.per_address_cap));
    Settings settings;
    settings.answer_budget_bytes = 16 << 20;
    settings.largest_answer_bytes = kLarge;
    settings.max_connections_per_address = c.per_address_cap;
    settings.workers = 2;
    std::mutex told_mutex;
    std::vector<ConnectionEvent> told;
    settings.on_event = [&](const ConnectionEvent& event) {
      std::lock_guard lock(told_mutex);
      told.push_back(event);
    };
    std::atomic<int> handled{0};
    Serving serving(
        [&](Request& r) {
          ++handled;
          const bool large = r.target == "/large";
          return Response{200, "text/plain", {}, std::string(large ? kLarge : 10, 'x')};
        },
        settings);
    // The status of each stalled reader's answer, from its head alone.
    const auto stall = [&](std::vector<std::unique_ptr<Client>>& into, const char* from, int n) {
      int held = 0;
      for (int i = 0; i < n; ++i) {
        into.push_back(std::make_unique<Client>(serving.port(), from));
        into.back()->set_receive_buffer(4096);
        EXPECT_TRUE(into.back()->send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
      }
      for (auto& client : into) {
        const std::string head = client->receive_head();
        if (head.starts_with("HTTP/1.1 200")) {
          ++held;
        } else {
          EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
          EXPECT_NE(head.find("Retry-After: 5\r\n"), std::string::npos) << head;
          EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
        }
      }
      return held;
    };
    std::vector<std::unique_ptr<Client>> stalled;
    EXPECT_EQ(stall(stalled, "127.0.0.3", 5), c.held_from_one_address);
    std::vector<std::unique_ptr<Client>> others;
    EXPECT_EQ(stall(others, "127.0.0.4", 2), c.held_from_another);
    const int held = c.held_from_one_address + c.held_from_another;
    EXPECT_EQ(serving.server().answer_bytes_held(), held * kHeld);

    Client next(serving.port(), "127.0.0.2");
    ASSERT_TRUE(
        next.send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /large HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
    const std::string answers = next.receive(2);
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers.substr(0, 200);
    EXPECT_NE(answers.find("xxxxxxxxxxHTTP/1.1 200"), std::string::npos) << answers.substr(0, 400);
    EXPECT_EQ(answers.size() - answers.rfind("\r\n\r\n") - 4, kLarge);
    EXPECT_EQ(handled.load(), 5 + 2 + 2);
    {
      std::lock_guard lock(told_mutex);
      ASSERT_EQ(told.size(), 7u - held);
      for (const ConnectionEvent& event : told) {
        EXPECT_EQ(event.kind, ConnectionEvent::Kind::kNoRoomForAnswer);
        EXPECT_EQ(event.bytes, kLarge);
      }
      EXPECT_EQ(told.front().client, "127.0.0.3");
      EXPECT_EQ(describe(told.front(), settings),
                "refused an answer of 6.0 MiB to 127.0.0.3: the answers waiting for their "
                "readers fill the answer budget or that address's share of it");
    }

    stalled.clear();
    others.clear();
    std::size_t left = serving.server().answer_bytes_held();
    for (int i = 0; i < 200 && left > 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      left = serving.server().answer_bytes_held();
    }
    EXPECT_EQ(left, 0u) << "the room of the stalled readers' answers was not given back";
    Client again(serving.port(), "127.0.0.3");
    ASSERT_TRUE(again.send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(again.receive().starts_with("HTTP/1.1 200"));
  }
}

// A handler that asks for its answer's room first answers the refusal itself; the room it
// got is given back with its answer written, and a handler's own small answer needs none.
TEST(HttpServer, AHandlerMayAskForItsAnswersRoomFirst) {
  constexpr std::size_t kLarge = 6 << 20;
  Settings settings;
  settings.answer_budget_bytes = 16 << 20;
  Serving serving(
      [](Request& r) {
        if (!r.reserve_answer(kLarge)) return Response{503, "text/plain", {}, "mine"};
        return Response{200, "text/plain", {}, std::string(kLarge, 'x')};
      },
      settings);
  std::vector<std::unique_ptr<Client>> stalled;
  int refused = 0;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<Client>(serving.port(), "127.0.0.3"));
    stalled.back()->set_receive_buffer(4096);
    ASSERT_TRUE(stalled.back()->send(kGet));
  }
  for (auto& client : stalled) {
    const std::string head = client->receive_head();
    if (head.starts_with("HTTP/1.1 503")) {
      ++refused;
      // The handler's own answer ("mine"), not the server's refusal.
      EXPECT_NE(head.find("Content-Length: 4\r\n"), std::string::npos) << head;
      EXPECT_EQ(head.find("Retry-After"), std::string::npos) << head;
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(serving.server().answer_bytes_held(), 2 * (kLarge + 256));
}

}  // namespace
}  // namespace lockwell::http
