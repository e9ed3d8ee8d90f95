// The command line's start-up, as a shell or a script pays for it: each figure is one whole
// process (fork, exec, its work, exit) run 50 times after a few warm-up runs, against a local
// lockwell-relay on loopback, all in one sitting; the commands of one group take turns, run by
// run, so that they are compared under the same load. Beside it the floors: /bin/true (the bare
// process) and Debian's `age -d` of one small file (one decryption and nothing else).
//
// Two projects: 50 values with their owner alone, and 1,000 values with 20 members (every value
// encrypted to all twenty keys). The person's key and token are in the real keyring, so run it
// inside a test session:
//   scripts/with-test-session build/release/bench/cli_startup_bench
// `lockwell run -- true` is measured when this build's lockwell has the run command, by default
// (the cached list, confirmed by the project's version) and with --no-cache (downloaded).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/account_opening.h"
#include "app/commands/keychain_access.h"
#include "app/config/config.h"
#include "app/relay/relay.h"
#include "core/age.h"
#include "core/identity.h"
#include "relay/storage/storage.h"
#include "tests/support/relay_process.h"

namespace {

namespace fs = std::filesystem;
namespace cmd = lockwell::commands;
namespace core = lockwell::core;

constexpr int kRuns = 50;
constexpr int kWarmUp = 5;
const std::string kLockwell = LOCKWELL_BINARY_DIR "/app/lockwell";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The folder the measured processes run in: a project's linked folder, as people work.
fs::path folder = ".";

// One run of argv with stdin, stdout and stderr on /dev/null; the exit status.
int run_once(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Command {
  std::string label;
  std::vector<std::string> argv;
  std::function<void()> before = [] {};  // before each run, not timed
};

// Runs the commands in turn (one run of each, kRuns times over) so that a change in the
// machine's load during the sitting touches them alike, and prints one line each.
void measure(const std::vector<Command>& commands) {
  std::vector<bool> usable(commands.size(), true);
  for (std::size_t c = 0; c < commands.size(); ++c) {
    for (int i = 0; i < kWarmUp && usable[c]; ++i) {
      if (const int status = run_once(commands[c].argv); status != 0) {
        std::printf("%-52s failed (exit status %d)\n", commands[c].label.c_str(), status);
        usable[c] = false;
      }
    }
  }
  std::vector<std::vector<double>> ms(commands.size());
  for (int i = 0; i < kRuns; ++i) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      if (!usable[c]) continue;
      commands[c].before();
      const auto start = std::chrono::steady_clock::now();
      (void)run_once(commands[c].argv);
      ms[c].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (!usable[c]) continue;
    std::vector<double>& m = ms[c];
    std::sort(m.begin(), m.end());
    auto at = [&](double q) { return m[static_cast<std::size_t>(q * (m.size() - 1))]; };
    std::printf("%-52s %8.1f %8.1f %8.1f %8.1f %8.1f\n", commands[c].label.c_str(), at(0.5),
                at(0.1), at(0.9), m.front(), m.back());
  }
}

// Removes the cached value lists (one folder per account) under cache, keeping the completion's
// name list beside them.
void forget_value_lists(const fs::path& cache) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(cache / "lockwell", error)) {
    if (entry.is_directory()) fs::remove_all(entry.path(), error);
  }
}

// Whether `lockwell --help` lists command among its subcommands.
bool help_lists(const std::string& lockwell, const std::string& command) {
  std::FILE* help = ::popen(("'" + lockwell + "' --help").c_str(), "r");
  if (!help) return false;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, help)) > 0;) text.append(buffer, n);
  ::pclose(help);
  return text.find("\n  " + command + " ") != std::string::npos;
}

struct Account {
  core::Identity identity = core::Identity::generate();
  std::string person_id;
};

// Registers the owner, keeps their key and token in the keyring and writes their config.json.
Account owner(const lockwell::test::RelayProcess& relay, const fs::path& home) {
  Account me;
  auto reg = lockwell::relay_client::register_person(relay.base_url(), "owner@example.com",
                                                     me.identity.recipient().as_str());
  if (!reg) throw std::runtime_error(reg.error().message);
  me.person_id = reg->person.id;
  if (!cmd::keychain().store(me.person_id, me.identity) ||
      !cmd::keychain().store_token(me.person_id, reg->token.view())) {
    throw std::runtime_error("the keyring refused the key; run inside scripts/with-test-session");
  }
  ::setenv("LOCKWELL_HOME", home.c_str(), 1);
  if (!lockwell::config::save({me.person_id, "owner@example.com", relay.base_url(),
                               me.identity.recipient().as_str(), std::nullopt, std::nullopt})) {
    throw std::runtime_error("config");
  }
  return me;
}

// A project of `values` values shared by the owner and `others` registered teammates, every
// value encrypted to all of them. Returns its id.
std::string make_project(const lockwell::test::RelayProcess& relay, const Account& me,
                         const std::string& name, std::size_t values, std::size_t others) {
  auto account = cmd::open_account();
  if (!account) throw std::runtime_error(account.error());
  const auto& client = account->relay;
  const std::string team = (*client.get("/teams"))["teams"][0]["id"];
  std::vector<core::Recipient> keys{me.identity.recipient()};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < others; ++i) {
    const core::Recipient key = core::Identity::generate().recipient();
    auto joined = lockwell::relay_client::register_person(
        relay.base_url(), name + "-member" + std::to_string(i) + "@example.com", key.as_str());
    if (!joined) throw std::runtime_error(joined.error().message);
    auto storage = lockwell::relay_server::open_storage("sqlite:" + relay.database_path().string());
    auto tx = (*storage)->begin(lockwell::relay_server::TxMode::kWrite);
    if (!(*tx)->put_team_member(
            {team, joined->person.id, lockwell::relay_server::TeamRole::kMember, false, false}) ||
        !(*tx)->commit()) {
      throw std::runtime_error("team");
    }
    ids.push_back(joined->person.id);
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  auto created = client.post("/projects", {{"name", name}});
  if (!created) throw std::runtime_error(created.error().message);
  const std::string id = (*created)["project"]["id"];
  const std::string path = "/projects/" + id;
  nlohmann::json stored = nlohmann::json::object();
  for (std::size_t i = 0; i < values; ++i) {
    const std::string key = "VALUE_" + std::to_string(i);
    const std::string value = "postgres://user:secret-" + std::to_string(i) + "@db:5432/app";
    stored[key] = *core::encrypt_to_b64(bytes_of(value), keys);
    // A new project, before anyone is added: its first version.
    if (auto put = client.put(path + "/keys/" + key,
                              {{"ciphertext", stored[key]}, {"expected_version", 1}});
        !put) {
      throw std::runtime_error(put.error().message);
    }
  }
  for (const auto& person : ids) {
    auto version = (*client.get(path))["project"]["encryption_version"];
    auto added =
        client.post(path + "/members",
                    {{"person_id", person}, {"expected_version", version}, {"keys", stored}});
    if (!added) throw std::runtime_error(added.error().message);
  }
  return id;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "lockwell-cli-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  try {
    lockwell::test::RelayProcess relay({"--log-level", "warn"});
    const Account me = owner(relay, root / "home");
    const std::string small = make_project(relay, me, "small", 50, 0);
    const std::string big = make_project(relay, me, "big", 1000, 19);

    // The floor of one decryption: Debian's age on a small file.
    const std::string key = (root / "age-key.txt").string(), file = (root / "value.age").string();
    if (std::system(("age-keygen -o '" + key +
                     "' 2>/dev/null && printf 'postgres://user:secret@db/app' | "
                     "age -r \"$(age-keygen -y '" +
                     key + "')\" -o '" + file + "'")
                        .c_str()) != 0) {
      throw std::runtime_error("age");
    }
    const bool has_run = help_lists(kLockwell, "run");

    std::printf("%d runs each after %d warm-up runs; wall milliseconds per process\n", kRuns,
                kWarmUp);
    std::printf("%-52s %8s %8s %8s %8s %8s\n", "command", "median", "p10", "p90", "min", "max");
    measure({{"/bin/true", {"/bin/true"}},
             {"age -d (one small file)", {"/usr/bin/age", "-d", "-i", key, file}},
             {"lockwell --help", {kLockwell, "--help"}}});
    for (const auto& [label, id] :
         {std::pair{"50 values", small}, std::pair{"1000 values x 20 members", big}}) {
      folder = root / id;
      fs::create_directories(folder);
      if (run_once({kLockwell, "link", id}) != 0) throw std::runtime_error("link");
      std::vector<Command> commands;
      if (has_run) {
        commands.push_back(
            {std::string("lockwell run -- true, ") + label, {kLockwell, "run", "--", "/bin/true"}});
        // The value list downloaded every time (the cache neither read nor written), beside the
        // default above, which downloads it only when the project's version moved.
        commands.push_back({std::string("lockwell run --no-cache -- true, ") + label,
                            {kLockwell, "run", "--no-cache", "--", "/bin/true"}});
        // Nothing cached: the value list is downloaded and the cache written, as on the first
        // run and after every change of the project.
        commands.push_back({std::string("lockwell run -- true, nothing cached, ") + label,
                            {kLockwell, "run", "--", "/bin/true"},
                            [&] { forget_value_lists(root / "cache"); }});
        commands.push_back({std::string("lockwell ls, ") + label, {kLockwell, "ls"}});
      }
      commands.push_back({std::string("lockwell get, ") + label, {kLockwell, "get", "VALUE_7"}});
      commands.push_back({std::string("lockwell pull, ") + label, {kLockwell, "pull"}});
      commands.push_back(
          {std::string("lockwell call project_detail, ") + label,
           {kLockwell, "call", "project_detail", nlohmann::json{{"projectId", id}}.dump()}});
      measure(commands);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cli_startup_bench: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
