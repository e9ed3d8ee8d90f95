// project_detail and add_member against a local lockwell-relay, for a project of 1,000 values
// and 20 members, each beside its floor measured in the same run: the core's cost of the same
// crypto done in a plain loop (1,000 single-stanza decryptions; 1,000 decryptions plus 1,000
// encryptions to 21 recipients). The summary at the end prints command / floor ratios.
//
// The relay cannot yet put twenty people on one team, so the project has one member on the
// relay while every stored value is encrypted to twenty keys (the owner's among them), exactly
// as a twenty-member project stores them. add_member is timed as its three reads, the
// re-encryption of every value to the 21 recipients under the identity cache's lock and the one
// version-guarded POST (the owner re-added, which the relay accepts as a re-encryption).
//   build/release/bench/projects_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/keychain_access.h"
#include "app/commands/membership.h"
#include "app/commands/projects.h"
#include "app/config/config.h"
#include "app/relay/path.h"
#include "app/relay/relay.h"
#include "core/age.h"
#include "core/keychain/keychain.h"

namespace {

namespace cmd = lockwell::commands;
namespace core = lockwell::core;
using nlohmann::ordered_json;

constexpr std::size_t kValues = 1000;
constexpr std::size_t kMembers = 20;

// An in-memory keychain for the benchmark's one identity.
class BenchStore final : public core::SecretStore {
 public:
  core::StoreResult<void> add(std::string_view s, std::string_view a,
                              std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mutex_);
    items_[std::string(s) + "/" + std::string(a)] = std::vector<std::uint8_t>(d.begin(), d.end());
    return {};
  }
  core::StoreResult<void> update(std::string_view s, std::string_view a,
                                 std::span<const std::uint8_t> d) override {
    return add(s, a, d);
  }
  core::StoreResult<core::SecretBytes> read(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(s) + "/" + std::string(a));
    if (it == items_.end()) return std::unexpected(core::StoreFailure{core::kStatusItemNotFound, ""});
    return core::SecretBytes(std::span<const std::uint8_t>(it->second));
  }
  core::StoreResult<void> remove(std::string_view, std::string_view) override { return {}; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> items_;
};

// lockwell-relay on a free loopback port with a throwaway database.
class LocalRelay {
 public:
  LocalRelay() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lockwell-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      const std::string bin = LOCKWELL_BINARY_DIR "/relay/lockwell-relay";
      const std::string data = (root_ / "data").string();
      ::execl(bin.c_str(), bin.c_str(), "--listen", "127.0.0.1:0", "--data-dir", data.c_str(),
              "--log-level", "warn", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (!line.starts_with("listening on ")) throw std::runtime_error("relay did not start");
    base_url_ = line.substr(13);
  }
  ~LocalRelay() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(root_);
  }
  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string base_url_;
  pid_t pid_ = -1;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct World {
  LocalRelay relay;
  core::Identity me = core::Identity::generate();
  std::string person_id;
  std::string email = "bench@example.com";
  std::string project_id;
  std::vector<core::Recipient> team;       // 20 keys, sorted, mine among them
  std::vector<core::Recipient> with_new;   // the 21 of add_member
  std::vector<std::string> single_stanza;  // the same values encrypted to me alone

  World() {
    (void)cmd::install_secret_store(std::make_unique<BenchStore>());
    auto reg = lockwell::relay::register_person(relay.base_url(), email, me.recipient().as_str());
    if (!reg) throw std::runtime_error(reg.error().message);
    person_id = reg->person.id;
    if (!cmd::keychain().store(person_id, me)) throw std::runtime_error("keychain");
    ::setenv("LOCKWELL_HOME", (relay.root() / "home").c_str(), 1);
    (void)lockwell::config::save(lockwell::config::Config{
        person_id, email, relay.base_url(), me.recipient().as_str(),
        std::string(reg->token.view()), {}});

    team.push_back(me.recipient());
    for (std::size_t i = 1; i < kMembers; ++i) team.push_back(core::Identity::generate().recipient());
    std::sort(team.begin(), team.end());
    with_new = team;
    with_new.push_back(core::Identity::generate().recipient());
    std::sort(with_new.begin(), with_new.end());

    auto created = cmd::create_project("bench");
    if (!created) throw std::runtime_error(created.error());
    project_id = (*created)["project"]["id"];
    auto account = cmd::open_account();
    const std::vector<core::Recipient> mine{me.recipient()};
    for (std::size_t i = 0; i < kValues; ++i) {
      const std::string value = "postgres://user:secret-" + std::to_string(i) + "@db:5432/app";
      auto ciphertext = core::encrypt_to_b64(bytes_of(value), team);
      auto put = account->relay.put("/projects/" + project_id + "/keys/VALUE_" + std::to_string(i),
                                    {{"ciphertext", *ciphertext}});
      if (!put) throw std::runtime_error(put.error().message);
      single_stanza.push_back(*core::encrypt_to_b64(bytes_of(value), mine));
    }
  }
};

World& world() {
  static World w;
  return w;
}

// The fastest iteration of each benchmark in ms, for the summary: on a shared machine the
// minimum is the figure least disturbed by other work.
std::map<std::string, double> g_ms;

void record(benchmark::State& state, const std::string& name, double seconds) {
  state.SetIterationTime(seconds);
  auto [it, fresh] = g_ms.try_emplace(name, seconds * 1000.0);
  if (!fresh) it->second = std::min(it->second, seconds * 1000.0);
}

template <typename F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_DetailFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const double s = timed([&] {
      core::DecryptHint hint;
      for (const auto& c : w.single_stanza) benchmark::DoNotOptimize(core::decrypt_from_b64(c, w.me, &hint));
    });
    record(state, "detail floor", s);
  }
}

void BM_ProjectDetail(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const double s = timed([&] {
      auto detail = cmd::project_detail(w.project_id);
      if (!detail || (*detail)["keys"].size() != kValues) state.SkipWithError("project_detail");
    });
    record(state, "project_detail", s);
  }
}

// project_detail's two relay reads alone (request, relay's work, reply parsing).
void BM_DetailReads(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const double s = timed([&] {
      auto account = cmd::open_account();
      const std::string path = "/projects/" + w.project_id;
      benchmark::DoNotOptimize(account->relay.get(path));
      benchmark::DoNotOptimize(account->relay.get(path + "/keys"));
    });
    record(state, "detail reads", s);
  }
}

// The decryption loop of project_detail alone, on 1 and on 2 threads.
void BM_DetailKeys(benchmark::State& state) {
  World& w = world();
  auto account = cmd::open_account();
  const ordered_json keys = (*account->relay.get("/projects/" + w.project_id + "/keys"))["keys"];
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const double s = timed([&] { benchmark::DoNotOptimize(cmd::detail_keys(keys, w.me, workers)); });
    record(state, "detail_keys/" + std::to_string(workers), s);
  }
}

void BM_AddFloor(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const double s = timed([&] {
      core::DecryptHint hint;
      for (const auto& c : w.single_stanza) {
        auto plain = core::decrypt_from_b64(c, w.me, &hint);
        benchmark::DoNotOptimize(core::encrypt_to_b64(plain->span(), w.with_new));
      }
    });
    record(state, "add floor", s);
  }
}

// add_member's reads, re-encryption and final request, with the 21 recipients.
void BM_AddMember(benchmark::State& state) {
  World& w = world();
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const double s = timed([&] {
      auto account = cmd::open_account();
      const auto& client = account->relay;
      const std::string path = "/projects/" + lockwell::relay::encode_path_value(w.project_id);
      auto lookup = client.get("/people/lookup?email=" + lockwell::relay::encode_path_value(w.email));
      auto project = client.get(path);
      auto values = client.get(path + "/keys");
      if (!lookup || !project || !values) return state.SkipWithError("reads");
      auto map = cmd::with_identity(w.person_id, [&](const core::Identity& id) {
        return cmd::reencrypt_all((*values)["keys"], id, w.with_new, workers);
      });
      if (!map) return state.SkipWithError(map.error().c_str());
      cmd::MembershipChange change{cmd::MembershipChange::Kind::kAdd, path + "/members",
                                   nlohmann::json::object()};
      change.body["person_id"] = w.person_id;
      change.body["expected_version"] = (*values)["encryption_version"];
      change.body["keys"] = cmd::to_json(*map);
      auto sent = cmd::send_change(*account, change);
      if (!sent) state.SkipWithError(sent.error().c_str());
    });
    record(state, "add_member/" + std::to_string(workers), s);
  }
}

BENCHMARK(BM_DetailFloor)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectDetail)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailReads)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailKeys)->Arg(1)->Arg(2)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddFloor)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddMember)->Arg(1)->Arg(2)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ms.count("detail floor") && g_ms.count("project_detail")) {
    std::printf("project_detail / floor: %.2f (goal <= 1.5; workers %zu)\n",
                g_ms["project_detail"] / g_ms["detail floor"], cmd::default_workers());
  }
  for (const char* w : {"1", "2"}) {
    const std::string key = std::string("add_member/") + w;
    if (g_ms.count("add floor") && g_ms.count(key)) {
      std::printf("%s / floor: %.2f (goal <= 1.2)\n", key.c_str(), g_ms[key] / g_ms["add floor"]);
    }
  }
  return 0;
}
