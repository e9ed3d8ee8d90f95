// The relay under slow and greedy clients, over raw sockets to a real relay process: hundreds of
// connections that trickle a request or send nothing, the cap on connections from one address,
// many clients reading the largest project a relay allows at once (most of them slowly), and a
// stop with all of that going on. Well-behaved clients come from other loopback addresses
// (127.0.0.2 and up) than the abusive ones (127.0.0.1), so that the per-address cap tells them
// apart.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/age.h"
#include "core/identity.h"
#include "tests/support/nginx_process.h"
#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tls_client.h"

namespace lockwell::relay_server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::free_port;
using test::port_of;
using test::RawAnswer;
using test::TcpClient;

// Under AddressSanitizer the relay runs several times slower and keeps freed memory in
// quarantine: the suite still drives it (memory errors under this load are what the sanitizer
// is for), but the latency and stop-time bounds are looser and the memory bound is not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

std::string get_request(const std::string& path, const std::string& token = "") {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: relay\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  return request + "\r\n";
}

std::size_t content_length_of(const std::string& head) {
  const auto at = head.find("\r\nContent-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A field of /proc/PID/status in kB (VmHWM, VmRSS) or as a count (Threads); -1 when absent.
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The relay's open connections as /metrics counts them (-1 when unreadable).
long open_connections(int metrics_port) {
  TcpClient c(metrics_port, "127.0.0.3");
  if (!c.send(get_request("/metrics"))) return -1;
  const RawAnswer w = c.answer(std::chrono::seconds(5));
  const std::string name = "\nlockwell_relay_open_connections ";
  const auto at = w.body.find(name);
  return at == std::string::npos ? -1 : std::stol(w.body.substr(at + name.size()));
}

// base64 of an age file of `plaintext_bytes` to one fresh key.
std::string sealed(std::size_t plaintext_bytes) {
  const std::vector<std::uint8_t> plaintext(plaintext_bytes, 7);
  const std::vector<core::Recipient> keys{core::Identity::generate().recipient()};
  return core::encrypt_to_b64(plaintext, keys).value();
}

// A person with a project filled to just under the relay's 8 MiB per project: values near the
// 256 KiB a ciphertext may take, then smaller ones until not even a small one fits.
struct FullProject {
  TestPerson owner;
  std::string path;  // "/projects/ID/keys"
  std::size_t values = 0;
};
FullProject full_project(const std::string& base_url) {
  const Api api(base_url);
  FullProject full;
  full.owner = register_person(api, "greedy@example.com");
  const Answer created = api.send("POST", "/projects", {{"name", "large"}}, full.owner.token);
  EXPECT_EQ(created.status, 201) << created.raw;
  const std::string id = created.body["project"]["id"];
  full.path = "/projects/" + id + "/keys";
  for (const std::size_t plaintext : {190000u, 40000u, 8000u, 1500u, 100u}) {
    const std::string ciphertext = sealed(plaintext);
    for (;;) {
      std::string name = "V";
      name += std::to_string(full.values);
      const Answer put = put_value(api, id, name, ciphertext, full.owner.token);
      if (put.status != 200) {
        EXPECT_EQ(put.code(), "project_too_large") << put.raw.substr(0, 200);
        break;
      }
      ++full.values;
    }
  }
  return full;
}

// Hundreds of connections from one address that send part of a request and then a byte now
// and then, or nothing at all, hold no thread each and delay nobody: while they are all open,
// a client from another address gets each answer in well under 100 ms, on a fresh connection
// and on a kept-alive one alike.
TEST(RelayAbuse, TricklingConnectionsHoldNoThreadAndDelayNoOne) {
  constexpr int kTricklers = 200;
  constexpr int kSilent = 100;
  const int metrics_port = free_port();
  test::RelayProcess relay({"--max-connections", "2000", "--max-connections-per-address", "0",
                            "--metrics-listen", "127.0.0.1:" + std::to_string(metrics_port)});
  const int port = port_of(relay.base_url());
  const Api api(relay.base_url());
  const TestPerson ann = register_person(api, "ann.patient@example.com");
  const Answer created = api.send("POST", "/projects", {{"name", "web"}}, ann.token);
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string keys =
      "/projects/" + created.body["project"]["id"].get<std::string>() + "/keys";
  ASSERT_EQ(
      put_value(api, created.body["project"]["id"], "API_KEY", ciphertext_for(1), ann.token).status,
      200);
  const long threads_before = proc_status(relay.pid(), "Threads");

  std::vector<std::unique_ptr<TcpClient>> slow;
  for (int i = 0; i < kTricklers + kSilent; ++i) {
    slow.push_back(std::make_unique<TcpClient>(port, "127.0.0.1"));
    ASSERT_TRUE(slow.back()->connected()) << i;
    if (i < kTricklers) {
      ASSERT_TRUE(slow.back()->send("GET /healthz HTTP/1.1\r\nHost: re"));
    }
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (int i = 0; i < kTricklers; ++i) slow[i]->send("a");
      for (int i = 0; i < 25 && !done.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
    }
  });
  // Every one of them is open at the relay (none was turned away or closed).
  long open = 0;
  for (int i = 0; i < 100 && open < kTricklers + kSilent; ++i) {
    open = open_connections(metrics_port);
    if (open < kTricklers + kSilent) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GE(open, kTricklers + kSilent);

  TcpClient kept(port, "127.0.0.2");
  ASSERT_TRUE(kept.connected());
  for (int i = 0; i < 3; ++i) {  // warm-up: the first answers may meet cold caches
    ASSERT_TRUE(kept.send(get_request(keys, ann.token)));
    ASSERT_EQ(kept.answer().status, 200);
  }
  long slowest = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    RawAnswer wire;
    if (i % 2 == 0) {
      TcpClient fresh(port, "127.0.0.2");
      ASSERT_TRUE(fresh.connected());
      ASSERT_TRUE(fresh.send(get_request(keys, ann.token)));
      wire = fresh.answer(std::chrono::seconds(5));
    } else {
      ASSERT_TRUE(kept.send(get_request(keys, ann.token)));
      wire = kept.answer(std::chrono::seconds(5));
    }
    const long took = ms(Clock::now() - start);
    EXPECT_EQ(wire.status, 200) << "request " << i << " after " << took << " ms";
    EXPECT_NE(wire.body.find("\"API_KEY\""), std::string::npos);
    slowest = std::max(slowest, took);
  }
  EXPECT_LT(slowest, kSanitized ? 1000 : 100) << "ms for the slowest answer";
  std::cout << "slowest answer beside " << open << " slow connections: " << slowest << " ms\n";

  // The open connections cost no thread of their own: the relay runs a few dozen threads at
  // most, whatever --max-connections allows.
  const long threads = proc_status(relay.pid(), "Threads");
  EXPECT_LT(threads, 50) << "threads with " << open << " connections open, " << threads_before
                         << " before";
  EXPECT_GE(open_connections(metrics_port), kTricklers + kSilent);
  done = true;
  trickle.join();
}

// A cap on connections from one address: one more from it is answered 503 "busy" and closed,
// while another address is served; once the address's connections close, it is served again.
TEST(RelayAbuse, ThePerAddressCapTurnsAwayOnlyThatAddress) {
  constexpr int kCap = 40;
  test::RelayProcess relay(
      {"--max-connections", "1000", "--max-connections-per-address", std::to_string(kCap)});
  const int port = port_of(relay.base_url());
  std::vector<std::unique_ptr<TcpClient>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<TcpClient>(port, "127.0.0.1"));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\nHost: re"));
  }
  {
    TcpClient extra(port, "127.0.0.1");
    ASSERT_TRUE(extra.send(get_request("/healthz")));
    const RawAnswer refused = extra.answer(std::chrono::seconds(5));
    EXPECT_EQ(refused.status, 503) << refused.head;
    EXPECT_NE(refused.body.find("\"busy\""), std::string::npos) << refused.body;
    EXPECT_TRUE(extra.closed_by_peer(std::chrono::seconds(2)));
  }
  for (const char* other : {"127.0.0.2", "127.0.0.3"}) {
    TcpClient c(port, other);
    ASSERT_TRUE(c.send(get_request("/healthz")));
    EXPECT_EQ(c.answer(std::chrono::seconds(5)).status, 200) << other;
  }
  held.clear();
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    TcpClient again(port, "127.0.0.1");
    again.send(get_request("/healthz"));
    status = again.answer(std::chrono::seconds(5)).status;
    if (status != 200) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

// Many clients read the largest project the relay allows at once, most of them slowly (a small
// receive window, small reads with pauses), so that their answers wait at the relay: more than
// its answer budget holds. Those that find it full are answered 503 `busy` and ask again, and
// every client gets the whole list in the end, while the relay's peak resident memory stays
// under the bound docs/relay.md states ("Memory"): what it holds when idle, plus the answer
// budget, plus one answer being built per worker.
TEST(RelayAbuse, MemoryStaysBoundedWhileManyClientsReadTheLargestProject) {
  constexpr int kClients = 64;
  constexpr long kWorkers = 4;        // --database-pool 4
  constexpr long kBudgetMiB = 256;    // the relay's answer budget
  constexpr long kPerWorkerMiB = 12;  // an answer being built (8 MiB and its frame), the row
                                      // being read, the worker's database cache and arena
  constexpr long kRestMiB = 32;       // small blocks of the loop, connections, allocator slack
  test::RelayProcess relay(
      {"--database-pool", std::to_string(kWorkers), "--max-connections-per-address", "0"});
  const int port = port_of(relay.base_url());
  const FullProject full = full_project(relay.base_url());
  ASSERT_GT(full.values, 30u);

  TcpClient probe(port, "127.0.0.2");
  ASSERT_TRUE(probe.send(get_request(full.path, full.owner.token)));
  const RawAnswer reference = probe.answer();
  ASSERT_EQ(reference.status, 200);
  ASSERT_GT(reference.body.size(), 8u * 1024 * 1024 - 1024);
  const long idle_mib = proc_status(relay.pid(), "VmRSS") / 1024;

  std::atomic<int> whole{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      const bool slow = i % 4 != 0;
      const auto until = Clock::now() + std::chrono::seconds(60);
      while (Clock::now() < until) {
        TcpClient c(port, "127.0.0.1", slow ? 16 * 1024 : 0);
        if (!c.send(get_request(full.path, full.owner.token))) return;
        const RawAnswer w = slow ? c.answer(std::chrono::seconds(30), 32 * 1024, milliseconds(5))
                                 : c.answer(std::chrono::seconds(30));
        if (w.status == 503 && w.body.find("\"busy\"") != std::string::npos &&
            w.head.find("\r\nRetry-After: 5") != std::string::npos) {
          ++busy;  // asks again, sooner than a client would: the test has no five seconds to wait
          std::this_thread::sleep_for(milliseconds(200));
          continue;
        }
        if (w.status == 200 && w.body == reference.body) ++whole;
        return;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(whole.load(), kClients) << "clients that got the whole list";

  const long peak_mib = proc_status(relay.pid(), "VmHWM") / 1024;
  const long bound_mib = idle_mib + kBudgetMiB + kWorkers * kPerWorkerMiB + kRestMiB;
  if (!kSanitized) {
    EXPECT_LT(peak_mib, bound_mib) << "MiB at peak, " << idle_mib << " idle";
  }
  std::cout << "relay memory: idle " << idle_mib << " MiB, peak " << peak_mib << " MiB with "
            << kClients << " readers of " << reference.body.size() / 1024 << " KiB (bound "
            << bound_mib << " MiB); " << busy.load() << " times answered busy\n";
}

// Slow readers that ask for the largest project and never read, 8 connections from each of 8
// addresses (127.0.0.1 to 127.0.0.8), cost each their answer and stop nobody: with the
// per-address cap on, each address's answers hold at most its share of the answer budget (a
// quarter) and all of them at most the budget; every answer beyond is refused at once with 503
// `busy` and Retry-After (logged with the address), the relay's resident memory stays under
// the bound docs/relay.md states, and meanwhile a client on another address gets /healthz, its
// project list and a small project's values, correct, as often as it asks.
TEST(RelayAbuse, SlowReadersOfLargeAnswersStopNobody) {
  constexpr int kAddresses = 8;
  constexpr int kPerAddress = 8;
  constexpr long kWorkers = 4;
  constexpr std::size_t kBudget = 256u << 20;
  test::RelayProcess relay({"--database-pool", std::to_string(kWorkers)});
  const int port = port_of(relay.base_url());
  const Api api(relay.base_url());
  const FullProject full = full_project(relay.base_url());
  const TestPerson ann = register_person(api, "ann.honest@example.com");
  const Answer created = api.send("POST", "/projects", {{"name", "web"}}, ann.token);
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string small = created.body["project"]["id"];
  ASSERT_EQ(put_value(api, small, "API_KEY", ciphertext_for(1), ann.token).status, 200);
  const long idle_mib = proc_status(relay.pid(), "VmRSS") / 1024;

  std::vector<std::unique_ptr<TcpClient>> slow;
  for (int a = 1; a <= kAddresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < kPerAddress; ++i) {
      slow.push_back(std::make_unique<TcpClient>(port, from.c_str(), 4096));
      ASSERT_TRUE(slow.back()->send(get_request(full.path, full.owner.token)));
    }
  }
  std::size_t largest = 0;
  int held = 0;
  std::vector<int> held_by_address(kAddresses + 1, 0);
  for (std::size_t i = 0; i < slow.size(); ++i) {
    const RawAnswer wire = slow[i]->answer_unless_larger(64 * 1024, std::chrono::seconds(30));
    if (wire.status == 200) {
      ++held;
      ++held_by_address[1 + i / kPerAddress];
      largest = std::max(largest, content_length_of(wire.head));
      continue;
    }
    EXPECT_EQ(wire.status, 503) << wire.head;
    EXPECT_NE(wire.head.find("\r\nRetry-After: 5"), std::string::npos) << wire.head;
    const auto json = nlohmann::json::parse(wire.body, nullptr, false);
    EXPECT_EQ(json.value("error", ""), "busy") << wire.body;
    EXPECT_EQ(json.value("message", ""),
              "The relay holds too many large answers that their clients have not read yet; try "
              "again in a few seconds.");
  }
  ASSERT_GT(largest, 8u * 1024 * 1024 - 1024);
  // Each held answer counts its body and a frame of 256 bytes.
  const std::size_t each = largest + 256;
  EXPECT_LE(held * each, kBudget);
  EXPECT_GT((held + 1) * each, kBudget) << held << " answers held: the budget was not used";
  for (int a = 1; a <= kAddresses; ++a) {
    EXPECT_LE(held_by_address[a] * each, kBudget / 4) << "127.0.0." << a;
  }

  // While they hold on: an honest client's small requests, answered and correct.
  TcpClient honest(port, "127.0.0.9");
  std::vector<long> took;
  for (int i = 0; i < 150; ++i) {
    const std::string path = i % 3 == 0   ? "/healthz"
                             : i % 3 == 1 ? "/projects"
                                          : "/projects/" + small + "/keys";
    const auto start = Clock::now();
    ASSERT_TRUE(honest.send(get_request(path, ann.token)));
    const RawAnswer wire = honest.answer(std::chrono::seconds(10));
    took.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    ASSERT_EQ(wire.status, 200) << path << "\n" << wire.head << wire.body;
    const std::string expected = i % 3 == 0   ? "\"status\""
                                 : i % 3 == 1 ? "\"" + small + "\""
                                              : "\"API_KEY\"";
    EXPECT_NE(wire.body.find(expected), std::string::npos) << path << ": " << wire.body;
  }
  const long rss_mib = proc_status(relay.pid(), "VmRSS") / 1024;
  const long peak_mib = proc_status(relay.pid(), "VmHWM") / 1024;
  const long bound_mib = idle_mib + static_cast<long>(kBudget >> 20) + kWorkers * 12 + 32;
  if (!kSanitized) {
    EXPECT_LT(rss_mib, bound_mib) << "MiB while the slow readers hold on";
    EXPECT_LT(peak_mib, bound_mib) << "MiB at peak";
  }
  std::ranges::sort(took);
  std::cout << held << " of " << slow.size() << " slow readers held answers of " << largest / 1024
            << " KiB; relay memory " << rss_mib << " MiB (peak " << peak_mib << ", bound "
            << bound_mib << "); the honest client's answers took " << took[took.size() / 2]
            << " µs at the median, " << took[took.size() * 99 / 100] << " µs at p99, "
            << took.back() << " µs at the slowest\n";

  slow.clear();
  relay.stop();
  const std::string log = read_text(relay.log_path());
  std::size_t lines = 0;
  for (std::size_t at = log.find("refused an answer of 8.0 MiB to 127.0.0.");
       at != std::string::npos; at = log.find("refused an answer of 8.0 MiB to 127.0.0.", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, kAddresses * kPerAddress - held) << log.substr(0, 2000);
}

// Request bodies count against --max-body-memory from their announced length, before any of
// them is read. Two clients (each from an address of its own, as one address's share of 24 MiB
// is one such body) announce the largest body (10 MiB) and trickle it, holding 20 of the
// 24 MiB: a third client's 10 MiB body is answered 503 `busy` with Retry-After at once, its
// body unread, while small authenticated requests from another client (a read, a value write)
// are served as usual. Once the tricklers close, the whole budget is back: two more 10 MiB
// bodies are received side by side and reach the service.
TEST(RelayAbuse, TricklingLargeBodiesHoldTheBodyBudgetAndNoMore) {
  constexpr std::size_t kLargest = 10 * 1024 * 1024;
  const std::string large_put =
      "PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(kLargest) + "\r\n\r\n";
  test::RelayProcess relay({"--max-body-memory", "24"});
  const int port = port_of(relay.base_url());
  const Api api(relay.base_url());
  const TestPerson ann = register_person(api, "ann.uploads@example.com");
  const Answer created = api.send("POST", "/projects", {{"name", "web"}}, ann.token);
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string project = created.body["project"]["id"];

  std::vector<std::unique_ptr<TcpClient>> tricklers;
  for (const char* from : {"127.0.0.6", "127.0.0.7"}) {
    tricklers.push_back(std::make_unique<TcpClient>(port, from));
    ASSERT_TRUE(tricklers.back()->send(large_put + "{\"ciphertext\": \""));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (auto& t : tricklers) t->send("A");
      for (int i = 0; i < 20 && !done.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
    }
  });
  // The tricklers' headers are in once a request sent after them on the loop is answered.
  {
    TcpClient probe(port, "127.0.0.2");
    ASSERT_TRUE(probe.send(get_request("/healthz")));
    ASSERT_EQ(probe.answer(std::chrono::seconds(5)).status, 200);
  }

  for (const std::string& request :
       {large_put, large_put.substr(0, large_put.size() - 2) + "Expect: 100-continue\r\n\r\n"}) {
    TcpClient refused(port, "127.0.0.3");
    ASSERT_TRUE(refused.send(request));
    const RawAnswer wire = refused.answer(std::chrono::seconds(5));
    EXPECT_EQ(wire.status, 503) << wire.head;
    EXPECT_NE(wire.head.find("\r\nRetry-After: 5"), std::string::npos) << wire.head;
    EXPECT_NE(wire.head.find("\r\nConnection: close"), std::string::npos) << wire.head;
    const auto json = nlohmann::json::parse(wire.body, nullptr, false);
    EXPECT_EQ(json.value("error", ""), "busy") << wire.body;
    EXPECT_EQ(json.value("message", ""),
              "The relay is receiving too many request bodies at once. Nothing was changed; try "
              "again in a few seconds.");
    EXPECT_TRUE(refused.closed_by_peer(std::chrono::seconds(5)));
  }

  const Answer written = put_value(api, project, "API_KEY", ciphertext_for(1), ann.token);
  EXPECT_EQ(written.status, 200) << written.raw;
  TcpClient reader(port, "127.0.0.2");
  ASSERT_TRUE(reader.send(get_request("/projects/" + project + "/keys", ann.token)));
  const RawAnswer listed = reader.answer(std::chrono::seconds(5));
  EXPECT_EQ(listed.status, 200) << listed.head;
  EXPECT_NE(listed.body.find("\"API_KEY\""), std::string::npos) << listed.body;

  done = true;
  trickle.join();
  tricklers.clear();
  // Each body is read whole and answered by the service (no token: 401), the first while the
  // second is still arriving, so both are held at once. A reservation the tricklers left
  // behind would turn one of them away with 503.
  bool both = false;
  for (int attempt = 0; attempt < 50 && !both; ++attempt) {
    TcpClient first(port, "127.0.0.4");
    TcpClient second(port, "127.0.0.5");
    ASSERT_TRUE(second.send(large_put + std::string(kLargest / 2, 'x')));
    ASSERT_TRUE(first.send(large_put + std::string(kLargest, 'x')));
    const RawAnswer one = first.answer(std::chrono::seconds(10));
    second.send(std::string(kLargest / 2, 'x'));  // fails when it was turned away
    const RawAnswer two = second.answer(std::chrono::seconds(10));
    both = one.status == 401 && two.status == 401;
    // Until the relay has seen the tricklers go, one of them may still find no room.
    EXPECT_TRUE(one.status == 401 || one.status == 503) << one.head << one.body;
    EXPECT_TRUE(two.status == 401 || two.status == 503) << two.head << two.body;
    if (!both) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(both) << "a 10 MiB body was still turned away after the tricklers closed";
}

// One address's bodies hold at most a quarter of --max-body-memory (64 of the default 256 MiB)
// while connections are capped per address. One address announces the largest body (10 MiB) on
// enough connections to fill the whole budget and trickles them: six are received, every other
// one is answered 503 `busy` with Retry-After at once, and a client on another address still
// gets its own 10 MiB body received whole and handled (401: it carries no token). Behind a
// proxy (--max-connections-per-address 0) there is no share: the one address fills the budget
// (25 bodies) and the other client's body is turned away.
TEST(RelayAbuse, OneAddressTricklingLargeBodiesHoldsOnlyItsShare) {
  constexpr std::size_t kLargest = 10 * 1024 * 1024;
  constexpr int kBodies = 26;  // one more than the default 256 MiB holds
  const std::string large_put =
      "PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(kLargest) + "\r\n\r\n";
  struct Case {
    std::vector<std::string> arguments;
    int held;  // of the kBodies the one address announces
    int other_status;
  };
  const std::vector<Case> cases = {
      {{}, 6, 401},
      {{"--max-connections-per-address", "0"}, 25, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "the default per-address cap" : "no per-address cap");
    test::RelayProcess relay(c.arguments);
    const int port = port_of(relay.base_url());
    std::vector<std::unique_ptr<TcpClient>> bodies;
    for (int i = 0; i < kBodies; ++i) {
      bodies.push_back(std::make_unique<TcpClient>(port, "127.0.0.1"));
      ASSERT_TRUE(bodies.back()->send(large_put + "{\"ciphertext\": \""));
    }
    // The turned-away ones are answered at once; those received wait for the rest of their
    // body and get nothing. Once the first reading of them all has waited out the window,
    // the others are only looked at, since their answers, if any, are long in.
    const auto window_end = Clock::now() + std::chrono::seconds(kSanitized ? 6 : 3);
    int held = 0;
    int refused = 0;
    for (auto& body : bodies) {
      const auto left = std::max(
          milliseconds(1), std::chrono::duration_cast<milliseconds>(window_end - Clock::now()));
      const RawAnswer wire = body->answer(left);
      if (wire.status == 0) {
        ++held;
        continue;
      }
      ++refused;
      EXPECT_EQ(wire.status, 503) << wire.head;
      EXPECT_NE(wire.head.find("\r\nRetry-After: 5"), std::string::npos) << wire.head;
      const auto json = nlohmann::json::parse(wire.body, nullptr, false);
      EXPECT_EQ(json.value("error", ""), "busy") << wire.body;
    }
    EXPECT_EQ(held, c.held);
    EXPECT_EQ(refused, kBodies - c.held);

    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (!done.load()) {
        for (auto& body : bodies) body->send("A");
        for (int i = 0; i < 20 && !done.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
      }
    });
    TcpClient other(port, "127.0.0.2");
    // Turned away, it may find the connection closing before all of its body is sent.
    other.send(large_put + std::string(kLargest, 'x'));
    const RawAnswer wire = other.answer(std::chrono::seconds(10));
    EXPECT_EQ(wire.status, c.other_status) << wire.head << wire.body;
    done = true;
    trickle.join();
  }
}

// The nginx example (docs/deploy/nginx-lockwell-relay.conf), run as its comment says (the relay
// behind it with --max-connections-per-address 0 and --trusted-proxy), with a throwaway
// certificate: 40 clients over TLS from one address ask for the largest project and read
// nothing. nginx takes each answer off the relay at once (into its buffers and a temporary
// file), so the relay refuses none of them for want of room, as it would the ones past its
// answer budget (40 such answers are 320 MiB, the budget 256) if nginx passed answers on as
// the client took them: every slow reader sees its answer begin with 200. Meanwhile a client
// from another address gets /healthz, its project list and the large project's whole value
// list through nginx, correct. Registrations from one address past their burst are answered
// 429 by nginx itself.
TEST(RelayAbuse, TheNginxExampleTakesSlowReadersOffTheRelay) {
  constexpr int kSlow = 40;
  const std::string host = "relay.example.com";
  test::RelayProcess relay({"--max-connections-per-address", "0", "--trusted-proxy", "127.0.0.1"});
  const FullProject full = full_project(relay.base_url());
  const Api api(relay.base_url());
  const Answer listed = api.get(full.path, full.owner.token);
  ASSERT_EQ(listed.status, 200);

  const std::filesystem::path certificate =
      std::filesystem::path(::testing::TempDir()) /
      ("lockwell-nginx-certificate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(certificate);
  test::make_self_signed_certificate(certificate, host);
  std::ifstream example_file(LOCKWELL_SOURCE_DIR "/docs/deploy/nginx-lockwell-relay.conf");
  std::string site{std::istreambuf_iterator<char>(example_file), std::istreambuf_iterator<char>()};
  const int port = free_port();
  const auto replace = [&site](const std::string& from, const std::string& to) {
    const auto at = site.find(from);
    ASSERT_NE(at, std::string::npos) << "the example no longer has: " << from;
    site.replace(at, from.size(), to);
  };
  replace("server 127.0.0.1:8787;",
          "server 127.0.0.1:" + std::to_string(port_of(relay.base_url())) + ";");
  replace("listen 80;", "listen 127.0.0.1:" + std::to_string(free_port()) + ";");
  replace("listen [::]:80;", "");
  // A small send buffer to the clients: on loopback the kernel's buffers alone (megabytes each
  // way) would take a whole answer off the relay, whatever nginx does.
  replace("listen 443 ssl http2;",
          "listen 127.0.0.1:" + std::to_string(port) + " ssl http2 sndbuf=16k;");
  replace("listen [::]:443 ssl http2;", "");
  replace("/etc/letsencrypt/live/relay.example.com/fullchain.pem",
          (certificate / "cert.pem").string());
  replace("/etc/letsencrypt/live/relay.example.com/privkey.pem",
          (certificate / "key.pem").string());
  const test::NginxProcess nginx(site, port);
  const auto ca = certificate / "cert.pem";
  const auto get = [&](const std::string& path, const std::string& token) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
           "\r\n\r\n";
  };

  std::vector<std::unique_ptr<test::TlsClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<test::TlsClient>(port, ca, host, "127.0.0.1", 4096));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->send(get(full.path, full.owner.token)));
  }
  for (auto& reader : slow) {
    const RawAnswer wire = reader->answer_unless_larger(64 * 1024, std::chrono::seconds(30));
    EXPECT_EQ(wire.status, 200) << wire.head << wire.body;
  }

  test::TlsClient honest(port, ca, host, "127.0.0.2");
  ASSERT_TRUE(honest.connected());
  for (const std::string& path : {std::string("/healthz"), std::string("/projects"), full.path}) {
    ASSERT_TRUE(honest.send(get(path, full.owner.token)));
    const RawAnswer wire = honest.answer(std::chrono::seconds(30));
    EXPECT_EQ(wire.status, 200) << path << "\n" << wire.head;
    if (path == full.path) {
      EXPECT_TRUE(wire.body == listed.raw)
          << "the large list came through changed: " << wire.body.size() << " bytes of "
          << listed.raw.size() << ", " << wire.body.substr(0, 200);
    } else {
      EXPECT_NE(wire.body.find(path == "/healthz" ? "\"ok\"" : "\"large\""), std::string::npos)
          << path << ": " << wire.body;
    }
  }

  test::TlsClient registering(port, ca, host, "127.0.0.3");
  ASSERT_TRUE(registering.connected());
  std::vector<int> statuses;
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(
        registering.send("POST /people HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
    statuses.push_back(registering.answer(std::chrono::seconds(10)).status);
  }
  EXPECT_NE(statuses.front(), 429);
  EXPECT_EQ(statuses.back(), 429) << "nginx let 15 registrations a second through";
  std::filesystem::remove_all(certificate);
}

// The memory budgets refuse values they cannot serve with, from the command line or the
// environment, with a sentence that names the option and the range, and the relay does not start.
TEST(RelayAbuse, TheMemoryBudgetsRefuseValuesTooSmallToServe) {
  const char* bin = std::getenv("LOCKWELL_RELAY_BIN");
  const std::string relay =
      bin != nullptr && *bin != '\0' ? bin : LOCKWELL_BINARY_DIR "/relay/lockwell-relay";
  struct Case {
    std::string arguments;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"--max-body-memory 9",
       "--max-body-memory: 9: must be a whole number of MiB from 10 (the largest request body) "
       "to 1048576"},
      {"--max-body-memory 1GiB", "--max-body-memory: 1GiB: must be a whole number of MiB"},
      {"--max-answer-memory 15",
       "--max-answer-memory: 15: must be a whole number of MiB from 16 (two of the largest "
       "answers) to 1048576"},
      {"--max-answer-memory 2000000", "--max-answer-memory: 2000000: must be a whole number"},
  };
  for (const Case& c : cases) {
    for (const bool from_environment : {false, true}) {
      const std::string option = c.arguments.substr(0, c.arguments.find(' '));
      const std::string value = c.arguments.substr(c.arguments.find(' ') + 1);
      std::string variable = "LOCKWELL_RELAY_" + option.substr(2);
      for (char& ch : variable) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
      const std::string command =
          (from_environment ? variable + "=" + value + " " + relay : relay + " " + c.arguments) +
          // Should the value pass, the relay still exits at once on the database it cannot open.
          " --listen 127.0.0.1:0 --data-dir " + ::testing::TempDir() + "lockwell-budgets" +
          " --database none:x 2>&1";
      FILE* out = ::popen(command.c_str(), "r");
      ASSERT_NE(out, nullptr);
      std::string text;
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
      const int status = ::pclose(out);
      EXPECT_NE(status, 0) << command;
      EXPECT_NE(text.find(c.says), std::string::npos) << command << "\n" << text;
      EXPECT_EQ(text.find("listening"), std::string::npos) << command;
    }
  }
}

// SIGTERM while hundreds of connections trickle or say nothing, others idle on kept-alive
// connections, and a client slowly reads the largest project's list: the relay exits within a
// second, cleanly.
TEST(RelayAbuse, StopsWithinASecondUnderSlowAndIdleClients) {
  test::RelayProcess relay({"--max-connections", "2000", "--max-connections-per-address", "0"});
  const int port = port_of(relay.base_url());
  const FullProject full = full_project(relay.base_url());

  std::vector<std::unique_ptr<TcpClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<TcpClient>(port, "127.0.0.2"));
    ASSERT_TRUE(idle.back()->send(get_request("/healthz")));
    ASSERT_EQ(idle.back()->answer(std::chrono::seconds(5)).status, 200);
  }
  std::vector<std::unique_ptr<TcpClient>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<TcpClient>(port, "127.0.0.1"));
    if (i % 3 != 0) slow.back()->send("PUT /projects/p/keys/A HTTP/1.1\r\nHost: relay\r\n");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (i % 3 != 0) slow[i]->send("X");
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  TcpClient reader(port, "127.0.0.3", 16 * 1024);
  ASSERT_TRUE(reader.send(get_request(full.path, full.owner.token)));
  std::thread read([&] { reader.drip(done, 4096, milliseconds(20)); });
  std::this_thread::sleep_for(milliseconds(300));

  const auto start = Clock::now();
  const int status = relay.stop();
  const auto took = Clock::now() - start;
  done = true;
  trickle.join();
  read.join();
  EXPECT_EQ(status, 0);
  // Closing some 320 connections is work the sanitizer slows down several times over.
  EXPECT_LT(took, kSanitized ? std::chrono::seconds(3) : std::chrono::seconds(1))
      << ms(took) << " ms";
}

}  // namespace
}  // namespace lockwell::relay_server::testing
