// The update check and the installer against a local HTTPS server whose certificate comes from
// a throwaway CA (trusted through CURL_CA_BUNDLE), with archives signed by the minisign tool.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/update/check.h"
#include "app/update/manifest_source.h"
#include "app/update/restart.h"
#include "app/update/updater.h"
#include "tests/support/update_test_helpers.h"
#include "tests/support/update_test_servers.h"

namespace lockwell::update {
namespace {

using testing::base64;
using testing::KeyPair;
using testing::read_file;
using testing::Servers;
using testing::TempFolder;
using testing::write_file;

// The exact text install_update must return for every signature failure, whatever its cause.
constexpr char kSignatureSentence[] =
    "This update failed its signature check and was NOT installed. Do not install it by hand - "
    "download only from lockwell.dev.";

// The new version records its arguments where LOCKWELL_TEST_RAN points.
constexpr char kNewExecutable[] =
    "#!/bin/sh\n{ printf 'new version ran'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; }"
    " > \"$LOCKWELL_TEST_RAN\"\n";

// The servers and key pairs are created once and shared by all tests. Each test gets its own
// install folder holding a copy of the test binary as the installed file, plus an archive file
// next to that folder.
class UpdateServer : public ::testing::Test {
 protected:
  // The objects are held by raw pointer and deleted in reverse order, so the key pairs are gone
  // before their folder and the servers stop last.
  static void SetUpTestSuite() {
    servers_ = new Servers();
    keys_folder_ = new TempFolder();
    trusted_ = new KeyPair(keys_folder_->path(), "trusted");
    other_ = new KeyPair(keys_folder_->path(), "other");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete trusted_;
    delete keys_folder_;
    delete servers_;
  }

  void SetUp() override {
    installed_ = install_folder_.path() / "lockwell";
    // The installed file starts as a copy of the running test binary. original_ keeps its bytes so
    // a test can show that a refused update left it unchanged.
    std::filesystem::copy_file("/proc/self/exe", installed_);
    original_ = read_file(installed_);
    // The archive lies beside the install folder rather than inside it, so a test can require the
    // install folder to hold exactly one entry.
    archive_path_ = install_folder_.path().parent_path() /
                    (install_folder_.path().filename().string() + "-update.tar.gz");
    // One regular file named lockwell, with the new script as content and mode 0755.
    const auto archive = testing::tar_gz({{"lockwell", kNewExecutable, {}, 0755}});
    archive_ = std::string(archive.begin(), archive.end());
    write_file(archive_path_, archive_);
  }
  // install_folder_ removes itself; the archive outside it has to be removed here.
  void TearDown() override { std::filesystem::remove(archive_path_); }

  // Trusts the trusted_ key and reports 0.2.0 as the running version, which is older than the
  // 0.3.0 the served manifests offer.
  UpdaterConfig config() const {
    return {.endpoints = {servers_->https("/updates/latest.json")},
            .public_key = trusted_->public_base64,
            .platform_key = "linux-x86_64",
            .current_version = "0.2.0",
            .executable = installed_};
  }

  // Serves a manifest offering version 0.3.0 for linux-x86_64 with the given signature member
  // ("" leaves it out) and the archive at /lockwell.tar.gz.
  void serve_update(const std::string& signature_member, const std::string& archive) {
    serve_manifest("v0.3.0", servers_->https("/lockwell.tar.gz"), signature_member);
    servers_->routes.set("/lockwell.tar.gz", 200, archive);
  }
  void serve_manifest(const std::string& version, const std::string& url,
                      const std::string& signature_member) {
    // The signature member is inserted as raw JSON, so callers pass a quoted string, the word
    // null, or other text that appears verbatim.
    std::string platform = R"({"url": ")" + url + "\"";
    if (!signature_member.empty()) platform += R"(, "signature": )" + signature_member;
    platform += "}";
    // The darwin-aarch64 entry is always present, so the tests show that only the configured
    // platform's entry is used.
    servers_->routes.set(
        "/updates/latest.json", 200,
        R"({"version": ")" + version +
            R"(", "notes": "New.", "platforms": {)"
            R"("darwin-aarch64": {"url": "https://x/mac.tar.gz"}, "linux-x86_64": )" +
            platform + "}}");
  }
  // Adds no escaping. The base64 and literal texts used here contain no quotes or backslashes.
  std::string quoted(const std::string& text) { return "\"" + text + "\""; }

  static Servers* servers_;
  static TempFolder* keys_folder_;
  static KeyPair* trusted_;
  static KeyPair* other_;
  TempFolder install_folder_;
  std::filesystem::path installed_;
  std::string original_;
  std::filesystem::path archive_path_;
  std::string archive_;
};

// These start null and are set only in SetUpTestSuite.
Servers* UpdateServer::servers_ = nullptr;
TempFolder* UpdateServer::keys_folder_ = nullptr;
KeyPair* UpdateServer::trusted_ = nullptr;
KeyPair* UpdateServer::other_ = nullptr;

TEST_F(UpdateServer, CheckReadsTheManifestOverHttpsAndPlainHttp) {
  serve_manifest("v0.3.0", "https://updates.example/lockwell.tar.gz", "");
  // The check accepts the same manifest over both https and plain http.
  for (const auto& location :
       {servers_->https("/updates/latest.json"), servers_->http("/updates/latest.json")}) {
    auto result = check_for_update(location, "0.2.0", "linux-x86_64");
    ASSERT_TRUE(result.has_value()) << result.error();
    // pub_date is null because the manifest has none, and the version is reported exactly as
    // written, including its "v".
    EXPECT_EQ(result->to_json().dump(),
              R"({"available":true,"current":"0.2.0","version":"v0.3.0","notes":"New.",)"
              R"("pub_date":null,"url":"https://updates.example/lockwell.tar.gz"})");
  }
  // The other platform's entry is never offered.
  auto mac = check_for_update(servers_->https("/updates/latest.json"), "0.2.0", "linux-aarch64");
  ASSERT_TRUE(mac.has_value());
  EXPECT_FALSE(mac->available);
}

TEST_F(UpdateServer, CheckReportsStatusBodyAndReachFailures) {
  servers_->routes.set("/missing.json", 404, "nope");
  EXPECT_EQ(check_for_update(servers_->https("/missing.json"), "0.2.0", "linux-x86_64").error(),
            "update server returned 404 Not Found");
  servers_->routes.set("/moved.json", 500, "");
  EXPECT_EQ(read_manifest_text(servers_->https("/moved.json")).error(),
            "update server returned 500 Internal Server Error");

  const std::string manifest = R"({"version": "0.2.0"})";
  // Padded with spaces to exactly kMaxManifestBytes. The limit is inclusive: this body parses, and
  // one more byte is refused.
  servers_->routes.set("/exact.json", 200,
                       manifest + std::string(kMaxManifestBytes - manifest.size(), ' '));
  auto exact = check_for_update(servers_->https("/exact.json"), "0.2.0", "linux-x86_64");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_FALSE(exact->available);

  servers_->routes.set("/over.json", 200,
                       manifest + std::string(kMaxManifestBytes - manifest.size() + 1, ' '));
  EXPECT_EQ(read_manifest_text(servers_->https("/over.json")).error(),
            "bad response: the body is larger than 10485760 bytes");
  // The byte 0xE9 opens a three-byte UTF-8 sequence but is followed by a quote, so the body is not
  // valid UTF-8.
  servers_->routes.set("/latin1.json", 200, "{\"version\": \"caf\xe9\"}");
  EXPECT_EQ(read_manifest_text(servers_->https("/latin1.json")).error(),
            "bad response: the body is not valid UTF-8");
  // Text after the JSON value makes the parse fail, and the error carries the parser's own message
  // after the prefix.
  servers_->routes.set("/garbage.json", 200, R"({"version": "1"} trailing)");
  EXPECT_TRUE(check_for_update(servers_->https("/garbage.json"), "0.2.0", "linux-x86_64")
                  .error()
                  .starts_with("manifest is not valid: parse error"));

  // A server whose certificate nobody vouches for is as good as unreachable.
  const char* bundle = std::getenv("CURL_CA_BUNDLE");
  // The previous CA bundle is restored afterwards so later tests still trust the local server. An
  // unset variable comes back as an empty value.
  const std::string saved = bundle ? bundle : "";
  ::setenv("CURL_CA_BUNDLE", "/nonexistent-ca.pem", 1);
  // With a bundle path that does not exist, the server certificate cannot be verified, and the
  // failure is reported as unreachable.
  const auto untrusted = read_manifest_text(servers_->https("/exact.json"));
  ::setenv("CURL_CA_BUNDLE", saved.c_str(), 1);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("cannot reach the update server: "))
      << untrusted.error();
}

TEST_F(UpdateServer, SignedUpdateInstallsAndTheRestartRunsIt) {
  // The test runs once with each signing form. It restores the installed copy before each round,
  // so every round really replaces the file.
  for (const bool legacy : {false, true}) {
    std::filesystem::copy_file("/proc/self/exe", installed_,
                               std::filesystem::copy_options::overwrite_existing);
    serve_update(quoted(base64(legacy ? trusted_->sign_legacy(archive_path_)
                                      : trusted_->sign(archive_path_))),
                 archive_);
    // nullopt leaves the configured endpoint in place.
    auto result = install_update(config(), std::nullopt, "lockwell.dev");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->installed);
    EXPECT_EQ(result->version, "v0.3.0");
    EXPECT_EQ(read_file(installed_), kNewExecutable);
  }

  // The restart replaces this process image with the installed file and the same arguments.
  const auto ran = install_folder_.path() / "ran";
  ::setenv("LOCKWELL_TEST_RAN", ran.c_str(), 1);
  // The arguments are read before forking, so the child execs with the test binary's own command
  // line, which the script writes out.
  const auto arguments = current_arguments();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit(99) runs only if restart returned. An exit status of 0 therefore shows that the exec
  // happened and the script ran.
  if (child == 0) {
    (void)restart(installed_, arguments);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string expected = "new version ran";
  // The expected text starts at index 1 because the script's "$@" excludes the program name.
  for (std::size_t i = 1; i < arguments.size(); ++i) expected += " [" + arguments[i] + "]";
  EXPECT_EQ(read_file(ran), expected);
}

TEST_F(UpdateServer, BadSignaturesAreRefusedAndNothingChanges) {
  const std::string good = trusted_->sign(archive_path_);
  std::string flipped_comment = good;
  // Flipping one bit in the version text of the trusted comment keeps the file parseable, so only
  // the global signature can reject it.
  flipped_comment[flipped_comment.find("lockwell v0.3.0")] ^= 0x01;
  std::string flipped_archive = archive_;
  // One bit in the middle of the archive is flipped, which breaks the signature over the data in
  // both forms.
  flipped_archive[archive_.size() / 2] ^= 0x01;
  const std::string legacy = trusted_->sign_legacy(archive_path_);

  struct Case {
    const char* what;
    std::string signature_member;
    std::string archive;
    std::string key;
  };
  // Each case pairs a served signature member and archive with a configured key. The last four
  // cases carry genuine signatures whose trusted comments name the wrong release, version text or
  // platform, or no release.
  const std::vector<Case> cases = {
      {"wrong key", quoted(base64(other_->sign(archive_path_))), archive_, trusted_->public_base64},
      {"other key configured", quoted(base64(good)), archive_, other_->public_base64},
      {"flipped archive byte", quoted(base64(good)), flipped_archive, trusted_->public_base64},
      {"flipped archive byte, legacy", quoted(base64(legacy)), flipped_archive,
       trusted_->public_base64},
      {"flipped trusted comment", quoted(base64(flipped_comment)), archive_,
       trusted_->public_base64},
      {"no signature", "", archive_, trusted_->public_base64},
      {"null signature", "null", archive_, trusted_->public_base64},
      {"not base64", quoted("not base64!"), archive_, trusted_->public_base64},
      {"no key built in", quoted(base64(good)), archive_, ""},
      // Genuine signatures of the trusted key that do not vouch for this offer.
      {"an older release offered as v0.3.0",
       quoted(base64(trusted_->sign(archive_path_, "v0.1.0"))), archive_, trusted_->public_base64},
      {"the version written otherwise", quoted(base64(trusted_->sign(archive_path_, "0.3.0"))),
       archive_, trusted_->public_base64},
      {"another platform's release",
       quoted(base64(trusted_->sign(archive_path_, "v0.3.0", "darwin-aarch64"))), archive_,
       trusted_->public_base64},
      {"no release named", quoted(base64(trusted_->sign_legacy(archive_path_, "timestamp:1"))),
       archive_, trusted_->public_base64},
  };
  // Every case must return the same sentence, leave the installed bytes unchanged, and leave no
  // file in the install folder besides the installed one.
  for (const auto& c : cases) {
    serve_update(c.signature_member, c.archive);
    auto settings = config();
    settings.public_key = c.key;
    const auto result = install_update(settings, std::nullopt, "lockwell.dev");
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), kSignatureSentence) << c.what;
    EXPECT_TRUE(read_file(installed_) == original_) << c.what;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_folder_.path()),
                            std::filesystem::directory_iterator()),
              1)
        << c.what;
  }
}

TEST_F(UpdateServer, TheSignedVersionMustBeNewerThanTheRunningOne) {
  // A manifest and a signature that agree, on a machine already running that version (the
  // check would not offer it; the verification refuses it on its own as well).
  auto settings = config();
  settings.current_version = "0.3.0";
  // verify is called directly, without a check first, to show that the version rule holds in
  // verification on its own.
  auto updater = UpdaterBuilder(settings).build();
  ASSERT_TRUE(updater.has_value()) << updater.error();
  const std::vector<std::uint8_t> archive(archive_.begin(), archive_.end());
  const Update offered{.version = "v0.3.0",
                       .url = servers_->https("/lockwell.tar.gz"),
                       .signature = base64(trusted_->sign(archive_path_))};
  const auto refused = updater->verify(offered, archive);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "the signature is for version v0.3.0, which is not newer than the running 0.3.0");
  // 0.2.9 is older than the signed v0.3.0, so the same offer and archive now pass.
  settings.current_version = "0.2.9";
  auto older = UpdaterBuilder(settings).build();
  ASSERT_TRUE(older.has_value());
  EXPECT_TRUE(older->verify(offered, archive).has_value());
}

TEST_F(UpdateServer, InsecureOrFailingDownloadsAreExplained) {
  const std::string signature = quoted(base64(trusted_->sign(archive_path_)));
  // An http override is refused before anything is requested.
  serve_update(signature, archive_);
  // The request counters show that the refusal happens before any request is made.
  const int manifests_before = servers_->routes.count("/updates/latest.json");
  EXPECT_EQ(
      install_update(config(), servers_->http("/updates/latest.json"), "lockwell.dev").error(),
      kInsecureEndpoint);
  EXPECT_EQ(servers_->routes.count("/updates/latest.json"), manifests_before);

  // An https override replaces the configured endpoint.
  auto settings = config();
  // A request to port 1 would fail, so the success below shows that the override was used instead.
  settings.endpoints = {"https://127.0.0.1:1/never.json"};
  servers_->routes.set("/other/latest.json", 200, R"({"version": "0.2.0"})");
  auto none = install_update(settings, servers_->https("/other/latest.json"), "lockwell.dev");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->installed);

  // /gone.tar.gz has no route, so the download is answered with 404.
  serve_manifest("0.3.0", servers_->https("/gone.tar.gz"), signature);
  EXPECT_EQ(install_update(config(), std::nullopt, "lockwell.dev").error(),
            "Could not install the update: the download returned 404 Not Found");

  // The manifest comes over https but names an http archive. The unchanged counter shows the
  // archive was never requested.
  serve_manifest("0.3.0", servers_->http("/lockwell.tar.gz"), signature);
  const int archives_before = servers_->routes.count("/lockwell.tar.gz");
  EXPECT_EQ(install_update(config(), std::nullopt, "lockwell.dev").error(),
            "The update server must be reachable over https. Plain http is refused, because an "
            "unencrypted update channel is somewhere a binary can be swapped in transit.");
  EXPECT_EQ(servers_->routes.count("/lockwell.tar.gz"), archives_before);

  // A manifest failure reaches the caller wrapped in the installation prefix.
  servers_->routes.set("/updates/latest.json", 404, "");
  EXPECT_EQ(install_update(config(), std::nullopt, "lockwell.dev").error(),
            "Could not install the update: update server returned 404 Not Found");
  EXPECT_TRUE(read_file(installed_) == original_);
}

TEST_F(UpdateServer, NoNewerVersionDownloadsNothing) {
  const std::string signature = quoted(base64(trusted_->sign(archive_path_)));
  serve_update(signature, archive_);
  // The archive counter proves that neither run below downloads anything.
  const int before = servers_->routes.count("/lockwell.tar.gz");
  auto settings = config();
  settings.current_version = "0.3.0";
  auto result = install_update(settings, std::nullopt, "lockwell.dev");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->installed);
  settings = config();
  // A platform that is absent from the manifest also means nothing to install, not an error.
  settings.platform_key = "linux-riscv64";
  result = install_update(settings, std::nullopt, "lockwell.dev");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->installed);
  EXPECT_EQ(servers_->routes.count("/lockwell.tar.gz"), before);
  EXPECT_TRUE(read_file(installed_) == original_);
}

TEST_F(UpdateServer, ADownloadThatStallsFails) {
  // The archive's first half arrives, then nothing: the download gives up after stall_seconds
  // instead of waiting for the 30-minute limit. The test itself waits a generous minute.
  serve_update(quoted(base64(trusted_->sign(archive_path_))),
               archive_ + std::string(1 << 20, '\0'));
  {
    // The routes are shared with the server threads, so stalled_path is changed only under their
    // mutex.
    std::lock_guard lock(servers_->routes.mutex);
    servers_->routes.stalled_path = "/lockwell.tar.gz";
  }
  auto settings = config();
  settings.stall_seconds = 1;
  std::promise<std::expected<InstallResult, std::string>> outcome;
  auto finished = outcome.get_future();
  // Running the install on its own thread with a promise lets the test wait at most 60 seconds and
  // still release the server afterwards.
  std::thread installer(
      [&] { outcome.set_value(install_update(settings, std::nullopt, "lockwell.dev")); });
  const auto status = finished.wait_for(std::chrono::seconds(60));
  {
    std::lock_guard lock(servers_->routes.mutex);
    // The stall is lifted and the waiters are woken before join, whether or not the install
    // finished, so the installer thread can end.
    servers_->routes.stalled_path.clear();
  }
  servers_->routes.released.notify_all();
  installer.join();
  ASSERT_EQ(status, std::future_status::ready) << "the stalled download was still waiting";
  const auto result = finished.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().starts_with("Could not install the update: cannot download the update: "))
      << result.error();
  EXPECT_TRUE(read_file(installed_) == original_);
}

TEST_F(UpdateServer, ASecondInstallationWhileOneRunsIsRefused) {
  serve_update(quoted(base64(trusted_->sign(archive_path_))), archive_);
  {
    std::lock_guard lock(servers_->routes.mutex);
    // held_path keeps the first download open until it is released, so the first installation is
    // still running when the second one starts.
    servers_->routes.held_path = "/lockwell.tar.gz";
  }
  const int before = servers_->routes.count("/lockwell.tar.gz");
  std::expected<InstallResult, std::string> first;
  std::thread installer([&] { first = install_update(config(), std::nullopt, "lockwell.dev"); });
  // Waits until the server has counted the first download request, which shows the first
  // installation is under way.
  while (servers_->routes.count("/lockwell.tar.gz") == before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(install_update(config(), std::nullopt, "lockwell.dev").error(),
            "An update is already being installed; wait until it has finished.");
  {
    std::lock_guard lock(servers_->routes.mutex);
    // Releasing the hold lets the first installation finish; it must still succeed after the
    // second one was refused.
    servers_->routes.held_path.clear();
  }
  servers_->routes.released.notify_all();
  installer.join();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->installed);
}

}  // namespace
}  // namespace lockwell::update
