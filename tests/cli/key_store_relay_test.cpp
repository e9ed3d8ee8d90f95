// Machines without a keyring: setup's early check, the file store and the environment pair,
// through the real binary and a real relay.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/keychain/keychain.h"
#include "tests/support/lockwell_process_fixture.h"

namespace lockwell::cli {
namespace {

using testing::Env;
using testing::Outcome;
namespace fs = std::filesystem;

// The variables that let a process find the session's D-Bus (and so the keyring) removed.
Env without_session_bus(const fs::path& empty_runtime) {
  // Each variable a process could use to find a session bus is cleared, and XDG_RUNTIME_DIR points
  // at a folder holding no socket. A std::nullopt entry means "unset", as the half-pair case at
  // the end of this file relies on.
  return {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"XDG_RUNTIME_DIR", empty_runtime.string()}};
}

// Returns a copy of a with each entry of b written over it, so b wins on a clash: merging {X:
// unset} with {X: "1"} gives {X: "1"}.
Env merged(Env a, const Env& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

std::string fresh_email(const std::string& name) {
  // Function-local static, so every test in the process shares one counter.
  static int serial = 0;
  return name + "." + std::to_string(::getpid()) + "." + std::to_string(++serial) + "@example.com";
}

// A private D-Bus session bus on which no Secret Service runs or can be started: its
// configuration names no folder of activatable services (the desktop's session bus would start
// GNOME Keyring on the first call to it). Stopped when released.
class BareSessionBus {
 public:
  // Writes a bus configuration that listens on a socket in folder and allows every send, receive
  // and name ownership. It then starts dbus-daemon with it and keeps the first line the daemon
  // prints.
  explicit BareSessionBus(const fs::path& folder) {
    const fs::path config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type>"
                             "<listen>unix:path="
                          << (folder / "bus").string()
                          << "</listen>"
                             "<auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    // The pipe brings the daemon's stdout, where --print-address writes, back to the parent.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // In the child, stdout becomes the pipe's write end. If execlp fails, _exit(127) leaves
    // without running the test's destructors.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string option = "--config-file=" + config.string();
      ::execlp("dbus-daemon", "dbus-daemon", option.c_str(), "--nofork", "--print-address",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Reads byte by byte up to the first newline. The parent closed its write end first, so if the
    // daemon never starts, read returns 0 and address_ stays empty.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  // Only a forked daemon (pid_ > 0) is sent SIGTERM, and waitpid reaps it so no zombie stays
  // behind.
  ~BareSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Copying is deleted so that exactly one object kills and reaps the daemon.
  BareSessionBus(const BareSessionBus&) = delete;
  BareSessionBus& operator=(const BareSessionBus&) = delete;
  // "unix:path=...,guid=..."; empty when the bus did not start.
  const std::string& address() const { return address_; }

 private:
  // Stays -1 when fork fails, which the destructor checks.
  pid_t pid_ = -1;
  std::string address_;
};

// Each test gets runtime_, an empty folder under root_, for use as XDG_RUNTIME_DIR.
class KeyStoreTest : public testing::LockwellProcessTest {
 protected:
  void SetUp() override {
    LockwellProcessTest::SetUp();
    runtime_ = root_ / "runtime";
    fs::create_directories(runtime_);
  }
  fs::path runtime_;
};

// Common tail of both "no keyring" messages. The tests compare whole stderr strings, so wording
// here must match the binary exactly.
constexpr std::string_view kHowToChoose =
    "choose `lockwell setup --key-store file` (a private file in the configuration folder) or "
    "set LOCKWELL_IDENTITY and LOCKWELL_TOKEN (printed by `lockwell setup --print-credentials`).";

TEST_F(KeyStoreTest, SetupWithoutAKeyringSaysWhatIsMissingAndRegistersNothing) {
  const std::string email = fresh_email("nobus");
  const Env no_bus = without_session_bus(runtime_);
  // Setup as a command and the same setup through `call setup` with JSON arguments must fail the
  // same way.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"setup", "--email", email, "--relay", relay_->base_url()},
        std::vector<std::string>{
            "call", "setup",
            R"({"email":")" + email + R"(","relayUrl":")" + relay_->base_url() + R"("})"}}) {
    Outcome outcome = run(command, no_bus);
    EXPECT_EQ(outcome.exit_code, 1) << command[0];
    EXPECT_EQ(outcome.err,
              "No keyring is reachable because this session has no D-Bus session "
              "bus (no desktop login); " +
                  std::string(kHowToChoose) + "\n")
        << command[0];
    // No config.json means setup stopped before writing anything.
    EXPECT_FALSE(fs::exists(home_ / "config.json"));
  }
  // The address is still free on the relay.
  auto registration = relay_client::register_person(
      relay_->base_url(), email, core::Identity::generate().recipient().as_str());
  // Succeeding here shows setup never registered the address on the relay.
  EXPECT_TRUE(registration.has_value()) << registration.error().message;

  // Any other command says the same.
  Outcome run_without = run({"run", "--project", std::string(32, 'a'), "--", "true"},
                            merged(no_bus, {{"LOCKWELL_HOME", home_.string()}}));
  // Only the exit status is checked for this command. The exact sentence is asserted for setup
  // above.
  EXPECT_EQ(run_without.exit_code, 1);
}

// A server or container that has a session bus (started by a login, a CI image or dbus-run-session)
// but no keyring on it.
TEST_F(KeyStoreTest, ASessionBusWithoutASecretServiceIsNamedBeforeAnythingIsRegistered) {
  BareSessionBus bus(runtime_);
  // ASSERT ends the test when dbus-daemon is missing or failed, since address() would then be
  // empty.
  ASSERT_TRUE(bus.address().starts_with("unix:")) << "dbus-daemon did not start";
  // All bus variables are cleared first, then DBUS_SESSION_BUS_ADDRESS is set again to the bare
  // bus. The child reaches a bus, but no keyring runs on it.
  const Env bare =
      merged(without_session_bus(runtime_), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const std::string sentence =
      "No keyring is reachable because no Secret Service (such as GNOME "
      "Keyring) runs in this D-Bus session; " +
      std::string(kHowToChoose) + "\n";

  const std::string email = fresh_email("bare");
  Outcome setup = run({"setup", "--email", email, "--relay", relay_->base_url()}, bare);
  EXPECT_EQ(setup.exit_code, 1);
  EXPECT_EQ(setup.out, "");
  EXPECT_EQ(setup.err, sentence);
  EXPECT_FALSE(fs::exists(home_ / "config.json"));
  auto registration = relay_client::register_person(
      relay_->base_url(), email, core::Identity::generate().recipient().as_str());
  EXPECT_TRUE(registration.has_value())
      << "setup registered the address: " << registration.error().message;

  // A machine set up elsewhere (its configuration copied here, its key in a keyring this
  // session cannot reach): every command that needs the key or the token says the same.
  set_up_person();
  // Unlike the runs below, set_up_person and project_with get no bare environment.
  const std::string id = project_with({{"K", "v"}});
  // Each command needs the key or the token. pull uses --no-cache, and "projects" takes no
  // project.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"ls", "--project", id},
        std::vector<std::string>{"get", "--project", id, "K"},
        std::vector<std::string>{"pull", "--no-cache", "--project", id},
        std::vector<std::string>{"run", "--project", id, "--", "true"},
        std::vector<std::string>{"projects"}}) {
    Outcome outcome = run(command, bare);
    EXPECT_EQ(outcome.exit_code, 1) << command[0];
    EXPECT_EQ(outcome.out, "") << command[0];
    EXPECT_EQ(outcome.err, sentence) << command[0];
  }
}

TEST_F(KeyStoreTest, FileStoreKeepsPrivateFilesAndRefusesThemOnceOthersCouldRead) {
  const Env no_bus = without_session_bus(runtime_);
  const std::string email = fresh_email("file");
  // The same machine without a bus must succeed once the file store is chosen.
  Outcome setup = run(
      {"setup", "--email", email, "--relay", relay_->base_url(), "--key-store", "file"}, no_bus);
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  const fs::path keys = home_ / "keys";
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits. The folder must be owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The list is used both for the mode checks and to find the identity file below.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(keys)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);  // identity and token
  for (const fs::path& file : files) {
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // The file-backed account works for a whole round: a project, a value, a run.
  Outcome created = run({"call", "create_project", R"({"name":"Build"})"}, no_bus);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  // call create_project prints JSON; the new id is at project.id.
  const std::string id = nlohmann::json::parse(created.out)["project"]["id"];
  ASSERT_EQ(run({"call", "set_key", R"({"projectId":")" + id + R"(","name":"K","value":"v-file"})"},
                no_bus)
                .exit_code,
            0);
  Outcome ran = run({"run", "--project", id, "--", "printenv", "K"}, no_bus);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "v-file\n");

  // Picks the file whose name starts with core::kIdentityService.
  const fs::path identity_file = *std::find_if(files.begin(), files.end(), [](const fs::path& p) {
    return p.filename().string().starts_with(core::kIdentityService);
  });
  // 0640 lets the group read and 0604 lets others read. Each must be refused with a hint
  // containing "chmod 600" and the file's path.
  for (unsigned mode : {0640u, 0604u}) {
    ASSERT_EQ(::chmod(identity_file.c_str(), mode), 0);
    Outcome refused = run({"run", "--no-cache", "--project", id, "--", "true"}, no_bus);
    // std::oct prints the mode in octal, e.g. 640, on failure.
    EXPECT_EQ(refused.exit_code, 1) << std::oct << mode;
    EXPECT_NE(refused.err.find("chmod 600 " + identity_file.string()), std::string::npos)
        << refused.err;
  }
}

TEST_F(KeyStoreTest, EnvironmentPairWorksWithNothingOnDiskAndNeverReachesTheChild) {
  const std::string email = fresh_email("ci");
  // No environment overrides. --print-credentials must leave home_ empty.
  Outcome printed =
      run({"setup", "--email", email, "--relay", relay_->base_url(), "--print-credentials"});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_TRUE(fs::is_empty(home_)) << "print-credentials keeps nothing here";
  // Splits each NAME=VALUE line at its first '=', so '=' inside a value survives.
  std::map<std::string, std::string> pair;
  std::istringstream lines(printed.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    pair[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The identity is an age secret key, recognised by its "AGE-SECRET-KEY-1" prefix.
  ASSERT_TRUE(pair["LOCKWELL_IDENTITY"].starts_with("AGE-SECRET-KEY-1"));
  ASSERT_FALSE(pair["LOCKWELL_TOKEN"].empty());
  EXPECT_EQ(pair["LOCKWELL_RELAY"], relay_->base_url());

  // A CI job: no configuration, no keyring, only the three variables.
  const fs::path empty_home = root_ / "ci-home";
  fs::create_directories(empty_home);
  // A fresh empty LOCKWELL_HOME and no bus leave the three variables as the only source of key,
  // token and relay.
  const Env ci =
      merged(without_session_bus(runtime_), {{"LOCKWELL_HOME", empty_home.string()},
                                             {"LOCKWELL_IDENTITY", pair["LOCKWELL_IDENTITY"]},
                                             {"LOCKWELL_TOKEN", pair["LOCKWELL_TOKEN"]},
                                             {"LOCKWELL_RELAY", pair["LOCKWELL_RELAY"]}});
  Outcome created = run({"call", "create_project", R"({"name":"CI"})"}, ci);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string id = nlohmann::json::parse(created.out)["project"]["id"];
  ASSERT_EQ(
      run({"call", "set_key", R"({"projectId":")" + id + R"(","name":"DEPLOY","value":"d-1"})"}, ci)
          .exit_code,
      0);
  // env -0 ends each entry with NUL instead of a newline.
  Outcome ran = run({"run", "--project", id, "--", "env", "-0"}, ci);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  // The explicit length 11 keeps the trailing NUL ("DEPLOY=d-1" is 10 bytes), so only the whole
  // entry matches, not "DEPLOY=d-10".
  EXPECT_NE(ran.out.find(std::string("DEPLOY=d-1\0", 11)), std::string::npos);
  EXPECT_EQ(ran.out.find("LOCKWELL_IDENTITY"), std::string::npos);
  EXPECT_EQ(ran.out.find("LOCKWELL_TOKEN"), std::string::npos);
  // The token's value is searched for too, in case it reached the child under some other name.
  EXPECT_EQ(ran.out.find(pair["LOCKWELL_TOKEN"]), std::string::npos);
  // The CI home must still be empty after create, set and run.
  EXPECT_TRUE(fs::is_empty(empty_home)) << "nothing written to the configuration folder";

  // Half a pair is named in one sentence.
  Env half = ci;
  // Only the token is unset; the identity stays.
  half["LOCKWELL_TOKEN"] = std::nullopt;
  Outcome incomplete = run({"run", "--no-cache", "--project", id, "--", "true"}, half);
  EXPECT_EQ(incomplete.exit_code, 1);
  EXPECT_EQ(incomplete.err,
            "LOCKWELL_IDENTITY is set but LOCKWELL_TOKEN is not; set both, or "
            "neither to use this machine's own key store.\n");
}

}  // namespace
}  // namespace lockwell::cli
