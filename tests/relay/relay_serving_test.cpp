// How the relay's HTTP server treats connections, over raw sockets to a real relay process:
// stopping with idle and trickling clients, bodies refused from their announced length, the
// connection cap, metrics and the request log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"

namespace lockwell::relay_server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::free_port;
using test::port_of;
using test::RawAnswer;
using test::TcpClient;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SIGTERM while one client idles on a kept-alive connection and others trickle a request a
// byte at a time: the relay stops within the second and exits cleanly. (Before, the idle
// connection held it for the keep-alive timeout and a trickle for as long as it lasted.)
TEST(RelayServing, StopsWithinASecondWithIdleAndTricklingClients) {
  test::RelayProcess relay;
  const int port = port_of(relay.base_url());
  TcpClient idle(port);
  ASSERT_TRUE(idle.send("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n"));
  ASSERT_EQ(idle.answer().status, 200);

  std::vector<std::unique_ptr<TcpClient>> tricklers;
  for (int i = 0; i < 20; ++i) tricklers.push_back(std::make_unique<TcpClient>(port));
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
    TcpClient s(port);
    ASSERT_TRUE(s.send("PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\n" + expect +
                       "Content-Length: 10737418240\r\n\r\n"));
    const RawAnswer answer = s.answer();
    EXPECT_EQ(answer.status, 413) << answer.head;
    EXPECT_NE(answer.body.find("\"body_too_large\""), std::string::npos) << answer.body;
    EXPECT_TRUE(s.closed_by_peer(std::chrono::seconds(5)));
  }
  {
    TcpClient s(port);
    ASSERT_TRUE(
        s.send("PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\n"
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
    TcpClient s(port_of(relay.base_url()));
    ASSERT_TRUE(s.send(request));
    const RawAnswer answer = s.answer();
    EXPECT_EQ(answer.status, 405) << request << answer.head;
    EXPECT_NE(answer.body.find("\"method_not_allowed\""), std::string::npos) << answer.body;
  }
}

// Connections beyond --max-connections are answered 503 "busy" at once instead of waiting
// behind the open ones; once those close, new clients are served again.
TEST(RelayServing, RefusesConnectionsBeyondTheCap) {
  test::RelayProcess relay({"--max-connections", "3"});
  const int port = port_of(relay.base_url());
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TcpClient>(port));
    ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n"));
    ASSERT_EQ(held.back()->answer().status, 200);
  }
  {
    TcpClient extra(port);
    ASSERT_TRUE(extra.send("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n"));
    const RawAnswer answer = extra.answer();
    EXPECT_EQ(answer.status, 503) << answer.head;
    EXPECT_NE(answer.body.find("\"busy\""), std::string::npos) << answer.body;
  }
  held.clear();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = Api(relay.base_url()).get("/healthz").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

// The relay reads requests as RFC 9112 has them: a target in absolute form is served as its
// path; a folded header line is refused 400 `bad_request` and a transfer coding other than
// chunked 501 `not_implemented`, both in the relay's JSON shape.
TEST(RelayServing, ReadsAbsoluteTargetsAndRefusesFoldsAndUnknownCodings) {
  test::RelayProcess relay;
  struct Case {
    std::string request;
    int status;
    std::string code;  // the refusal's, or a piece of the answer
  };
  const std::vector<Case> cases = {
      {"GET http://relay.example/healthz HTTP/1.1\r\nHost: relay.example\r\n\r\n", 200,
       "\"database\""},
      {"GET /healthz HTTP/1.1\r\nHost: relay\r\nX-Note: a\r\n b\r\n\r\n", 400, "\"bad_request\""},
      {"PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       501, "\"not_implemented\""},
      {"PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       "\"bad_request\""},
  };
  for (const Case& c : cases) {
    TcpClient s(port_of(relay.base_url()));
    ASSERT_TRUE(s.send(c.request));
    const RawAnswer answer = s.answer(std::chrono::seconds(5));
    EXPECT_EQ(answer.status, c.status) << c.request << answer.head;
    EXPECT_NE(answer.body.find(c.code), std::string::npos) << c.request << answer.body;
  }
}

// Connections refused by the per-address cap and bodies refused for want of room each leave
// one warning line naming the client: the socket's peer, or, for a connection from the proxy
// named by --trusted-proxy, the last address of its X-Forwarded-For. Another peer's
// X-Forwarded-For is not believed.
TEST(RelayServing, TheLogNamesTheClientOfEachRefusal) {
  const std::string large_put =
      "PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\nContent-Length: 10485760\r\n";
  test::RelayProcess relay({"--max-connections-per-address", "1", "--max-body-memory", "10",
                            "--trusted-proxy", "127.0.0.1"});
  const int port = port_of(relay.base_url());
  TcpClient first(port, "127.0.0.3");
  ASSERT_TRUE(first.send("GET /healthz HTTP/1.1\r\nHost: re"));
  {
    TcpClient second(port, "127.0.0.3");
    EXPECT_EQ(second.answer(std::chrono::seconds(5)).status, 503);
  }
  // Holds the whole body budget while it trickles.
  TcpClient holder(port, "127.0.0.2");
  ASSERT_TRUE(holder.send(large_put + "\r\n{"));
  {
    TcpClient probe(port, "127.0.0.4");
    ASSERT_TRUE(probe.send("GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n"));
    ASSERT_EQ(probe.answer().status, 200);
  }
  for (const char* from : {"127.0.0.1", "127.0.0.5"}) {
    TcpClient refused(port, from);
    ASSERT_TRUE(refused.send(large_put + "X-Forwarded-For: 203.0.113.9, 198.51.100.4\r\n\r\n{"));
    EXPECT_EQ(refused.answer(std::chrono::seconds(5)).status, 503) << from;
  }
  relay.stop();
  const std::string log = read_text(relay.log_path());
  for (const std::string& line :
       {std::string(" warn refused a connection from 127.0.0.3: the cap on open connections from "
                    "one address (1) is reached\n"),
        std::string(" warn refused a request body of 10.0 MiB from 198.51.100.4: the bodies "
                    "being received fill the body budget or that address's share of it\n"),
        std::string(" warn refused a request body of 10.0 MiB from 127.0.0.5: the bodies being "
                    "received fill the body budget or that address's share of it\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  EXPECT_EQ(log.find("203.0.113.9"), std::string::npos) << log;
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
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(a.get("/projects/" + project + "/keys", ann.token).status, 200);
  EXPECT_EQ(a.get("/projects/" + project + "/keys", "not-a-token").status, 401);

  const std::string metrics =
      Api("http://127.0.0.1:" + std::to_string(metrics_port)).get("/metrics").raw;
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
