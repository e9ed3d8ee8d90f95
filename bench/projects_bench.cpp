// project_detail and add_member against a local lockwell-relay, for a project of 1,000 values
// and 20 members, each beside its floor measured in the same run: the core's cost of the same
// crypto done in a plain loop (1,000 single-stanza decryptions; 1,000 decryptions plus 1,000
// encryptions to 21 recipients). The summary at the end prints command / floor ratios.
//
// The twenty members are real accounts on the relay: the owner's team takes nineteen more
// registered people and each joins the project with every value encrypted to all twenty.
// add_member adds a twenty-first registered teammate; after each timed run the fixture takes
// them off again, sending back the twenty-key ciphertexts it keeps.
//   build/release/bench/projects_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>
#include <stdlib.h>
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
#include "app/commands/recipients.h"
#include "app/config/config.h"
#include "app/relay/path.h"
#include "app/relay/relay.h"
#include "core/age.h"
#include "core/keychain/keychain.h"
#include "tests/support/relay_process.h"

namespace {

namespace cmd = lockwell::commands;
namespace core = lockwell::core;
using nlohmann::ordered_json;

constexpr std::size_t kValues = 1000;
constexpr std::size_t kMembers = 20;

// An in-memory keychain for the benchmark's one identity.
class BenchStore final : public core::SecretStore {
 public:
  core::SecretStoreResult<void> add(std::string_view s, std::string_view a,
                                    std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mutex_);
    items_[std::string(s) + "/" + std::string(a)] = std::vector<std::uint8_t>(d.begin(), d.end());
    return {};
  }
  core::SecretStoreResult<void> update(std::string_view s, std::string_view a,
                                       std::span<const std::uint8_t> d) override {
    return add(s, a, d);
  }
  core::SecretStoreResult<core::SecretBytes> read(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(s) + "/" + std::string(a));
    if (it == items_.end())
      return std::unexpected(core::StoreFailure{core::kStatusItemNotFound, ""});
    return core::SecretBytes(std::span<const std::uint8_t>(it->second));
  }
  core::SecretStoreResult<void> remove(std::string_view, std::string_view) override { return {}; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> items_;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct World {
  lockwell::test::RelayProcess relay{{"--log-level", "warn"}};
  core::Identity me = core::Identity::generate();
  std::string person_id;
  std::string email = "owner@example.com";
  std::string project_id;
  std::string newcomer_id;  // the twenty-first, on the team but not on the project
  std::string newcomer_email = "newcomer@example.com";
  std::vector<core::Recipient> with_new;             // the 21 of add_member, for its floor
  nlohmann::json stored = nlohmann::json::object();  // name -> twenty-key ciphertext
  std::vector<std::string> single_stanza;            // the same values encrypted to me alone

  World() {
    (void)cmd::install_secret_store(std::make_unique<BenchStore>());
    auto reg =
        lockwell::relay_client::register_person(relay.base_url(), email, me.recipient().as_str());
    if (!reg) throw std::runtime_error(reg.error().message);
    person_id = reg->person.id;
    if (!cmd::keychain().store(person_id, me)) throw std::runtime_error("keychain");
    ::setenv("LOCKWELL_HOME", (relay.data_dir() / "home").c_str(), 1);
    (void)lockwell::config::save(lockwell::config::Config{person_id,
                                                          email,
                                                          relay.base_url(),
                                                          me.recipient().as_str(),
                                                          std::string(reg->token.view()),
                                                          {}});
    auto account = cmd::open_account();
    const auto& client = account->relay;
    const std::string team = (*client.get("/teams"))["teams"][0]["id"];

    // Registers someone and puts them on the owner's team: invited, and accepted with the link.
    auto teammate = [&](const std::string& address, const core::Recipient& key) {
      auto joined =
          lockwell::relay_client::register_person(relay.base_url(), address, key.as_str());
      if (!joined) throw std::runtime_error(joined.error().message);
      auto invited = client.post("/teams/" + team + "/invites", {{"email", address}});
      if (!invited) throw std::runtime_error("invite");
      const std::string link = (*invited)["link"];
      const lockwell::relay_client::Relay invitee(relay.base_url(),
                                                  core::SecretString(joined->token.view()));
      if (!invitee.post("/invitations/accept", {{"token", link.substr(link.rfind('/') + 1)}})) {
        throw std::runtime_error("accept");
      }
      return joined->person.id;
    };

    std::vector<core::Recipient> members{me.recipient()};
    std::vector<std::string> member_ids;
    for (std::size_t i = 1; i < kMembers; ++i) {
      const core::Recipient key = core::Identity::generate().recipient();
      member_ids.push_back(teammate("member" + std::to_string(i) + "@example.com", key));
      members.push_back(key);
    }
    const core::Recipient newcomer_key = core::Identity::generate().recipient();
    newcomer_id = teammate(newcomer_email, newcomer_key);
    std::sort(members.begin(), members.end());
    with_new = members;
    with_new.push_back(newcomer_key);
    std::sort(with_new.begin(), with_new.end());

    auto created = cmd::create_project("bench");
    if (!created) throw std::runtime_error(created.error());
    project_id = (*created)["project"]["id"];
    const std::string path = "/projects/" + project_id;
    const std::vector<core::Recipient> mine{me.recipient()};
    // Every value is prepared against the members as they are now, before anyone is added.
    const nlohmann::json prepared_at = version();
    for (std::size_t i = 0; i < kValues; ++i) {
      const std::string name = "VALUE_" + std::to_string(i);
      const std::string value = "postgres://user:secret-" + std::to_string(i) + "@db:5432/app";
      const std::string ciphertext = *core::encrypt_to_b64(bytes_of(value), members);
      if (auto put = client.put(path + "/keys/" + name,
                                {{"ciphertext", ciphertext}, {"expected_version", prepared_at}});
          !put) {
        throw std::runtime_error(put.error().message);
      }
      stored[name] = ciphertext;
      single_stanza.push_back(*core::encrypt_to_b64(bytes_of(value), mine));
    }
    for (const auto& id : member_ids) {
      auto added =
          client.post(path + "/members",
                      {{"person_id", id}, {"expected_version", version()}, {"keys", stored}});
      if (!added) throw std::runtime_error(added.error().message);
    }
    if ((*client.get(path))["members"].size() != kMembers) throw std::runtime_error("members");
  }

  long long version() const {
    auto account = cmd::open_account();
    return (*account->relay.get("/projects/" + project_id))["project"]["encryption_version"];
  }

  // Takes the newcomer off the project again, with the stored twenty-key ciphertexts.
  void remove_newcomer() const {
    auto account = cmd::open_account();
    auto removed =
        account->relay.delete_with_body("/projects/" + project_id + "/members/" + newcomer_id,
                                        {{"expected_version", version()}, {"keys", stored}});
    if (!removed) throw std::runtime_error(removed.error().message);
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
      for (const auto& c : w.single_stanza)
        benchmark::DoNotOptimize(core::decrypt_from_b64(c, w.me, &hint));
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
    const double s =
        timed([&] { benchmark::DoNotOptimize(cmd::detail_keys(keys, w.me, workers)); });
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

// add_member of the twenty-first person as the command runs it (default threads).
void BM_AddMember(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    const double s = timed([&] {
      auto added = cmd::add_member(w.project_id, w.newcomer_email);
      if (!added || (*added)["members"].size() != kMembers + 1) state.SkipWithError("add_member");
    });
    record(state, "add_member", s);
    w.remove_newcomer();
  }
}

// The same steps with the re-encryption on a chosen number of threads: its reads, the
// re-encryption under the identity cache's lock, and the one version-guarded request.
void BM_AddMemberThreads(benchmark::State& state) {
  World& w = world();
  const auto workers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const double s = timed([&] {
      auto account = cmd::open_account();
      const auto& client = account->relay;
      const std::string path =
          "/projects/" + lockwell::relay_client::encode_path_value(w.project_id);
      auto lookup = client.get("/people/lookup?email=" +
                               lockwell::relay_client::encode_path_value(w.newcomer_email));
      auto project = client.get(path);
      auto values = client.get(path + "/keys");
      if (!lookup || !project || !values) return state.SkipWithError("reads");
      auto recipients = cmd::recipients_of((*project)["members"]);
      if (!recipients) return state.SkipWithError("recipients");
      recipients->push_back(
          *core::Recipient::parse((*lookup)["person"]["public_key"].get_ref<const std::string&>()));
      std::stable_sort(recipients->begin(), recipients->end());
      auto map = cmd::with_identity(w.person_id, [&](const core::Identity& id) {
        return cmd::reencrypt_all((*values)["keys"], id, *recipients, workers);
      });
      if (!map) return state.SkipWithError(map.error().c_str());
      cmd::MembershipChange change{cmd::MembershipChange::Kind::kAdd, path + "/members",
                                   nlohmann::json::object()};
      change.body["person_id"] = w.newcomer_id;
      change.body["expected_version"] = (*values)["encryption_version"];
      change.body["keys"] = cmd::to_json(*map);
      if (auto sent = cmd::send_change(*account, change); !sent) {
        state.SkipWithError(sent.error().c_str());
      }
    });
    record(state, "add_member/" + std::to_string(workers), s);
    w.remove_newcomer();
  }
}

BENCHMARK(BM_DetailFloor)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectDetail)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailReads)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetailKeys)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddFloor)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_AddMember)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_AddMemberThreads)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ms.count("detail floor") && g_ms.count("project_detail")) {
    std::printf("project_detail / floor: %.2f (goal <= 1.5; workers %zu)\n",
                g_ms["project_detail"] / g_ms["detail floor"], cmd::default_workers());
  }
  for (const char* key : {"add_member", "add_member/1", "add_member/2"}) {
    if (g_ms.count("add floor") && g_ms.count(key)) {
      std::printf("%s / floor: %.2f (goal <= 1.2)\n", key, g_ms[key] / g_ms["add floor"]);
    }
  }
  return 0;
}
