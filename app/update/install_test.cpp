/*
 * Tests the update path end to end on a real file system: installing programs from an in-memory
 * tar.gz, validating update endpoints and override locations, wording errors for people, opening
 * download links through xdg-open, and restarting the program. Each install test builds a fresh
 * TempFolder holding an old executable, builds an archive with the testing::tar_gz helpers, runs
 * install_from_archive and then checks three things: file contents, permission bits, and a sorted
 * folder listing that exposes any leftover temporary file. The OpenDownload fixture puts a script
 * named xdg-open first on PATH, and that script reports its arguments through a record file. The
 * restart tests fork first, because a successful restart replaces the calling process.
 */
#include "app/update/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app/update/open_download.h"
#include "app/update/restart.h"
#include "app/update/updater.h"
#include "tests/support/update_test_helpers.h"

namespace lockwell::update {
namespace {

using testing::Entry;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;
using Kind = Entry::Kind;

// The two contents differ only in their echoed word, so read_file alone tells which version is on
// disk after an install.
constexpr char kOld[] = "#!/bin/sh\necho old version\n";
constexpr char kNew[] = "#!/bin/sh\necho new version\n";

// Sorted so that comparisons do not depend on directory order. Any temporary file left beside the
// executable shows up as an extra name.
std::vector<std::string> folder_listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Install, ReplacesTheExecutableKeepingItsPermissions) {
  // The same install runs with the bare name and with the "./"-prefixed name, because both count
  // as the archive's top level.
  for (const char* name : {"lockwell", "./lockwell"}) {
    TempFolder folder;
    const auto installed = folder.path() / "lockwell";
    write_file(installed, kOld, 0750);
    // Only the top-level entry is installed. The nested docs/lockwell and the README must not be
    // unpacked. The entry's mode 0600 differs from the installed 0750, so keeping 0750 shows that
    // the bits come from the replaced file, not from the archive.
    const auto archive = testing::tar_gz({{"./", "", Kind::kFolder},
                                          {"README", "read me", Kind::kFile, 0644},
                                          {"docs/lockwell", "not this one", Kind::kFile},
                                          {name, kNew, Kind::kFile, 0600}});
    auto installed_ok = install_from_archive(archive, installed);
    ASSERT_TRUE(installed_ok.has_value()) << installed_ok.error();
    EXPECT_EQ(read_file(installed), kNew);
    struct stat info {};
    ASSERT_EQ(::stat(installed.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    // Nothing but the installed file: no leftovers, nothing else unpacked.
    EXPECT_EQ(folder_listing(folder.path()), std::vector<std::string>{"lockwell"});
  }
}

// The window runs as lockwell-desktop beside the command line: whichever of them installs the
// update, each program of the archive replaces its own namesake, never the other.
TEST(Install, ReplacesEachProgramBesideTheRunningOne) {
  constexpr char kOldDesktop[] = "#!/bin/sh\necho old window\n";
  constexpr char kNewDesktop[] = "#!/bin/sh\necho new window\n";
  // running names the executable passed as `installed`; the two after fields are the expected
  // contents of each program once the install is done.
  struct Case {
    const char* running;
    std::vector<Entry> entries;
    const char* command_line_after;
    const char* desktop_after;
  };
  // There are three shapes. Running as the window, with both programs in the archive. Running as
  // the command line, with "./" names in reverse order. Running as the window, with only the
  // command line in the archive, which leaves the window old.
  const std::vector<Case> cases = {
      {"lockwell-desktop",
       {{"lockwell", kNew}, {"lockwell-desktop", kNewDesktop, Kind::kFile, 0700}},
       kNew,
       kNewDesktop},
      {"lockwell", {{"./lockwell-desktop", kNewDesktop}, {"./lockwell", kNew}}, kNew, kNewDesktop},
      {"lockwell-desktop", {{"lockwell", kNew}}, kNew, kOldDesktop},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    write_file(folder.path() / "lockwell", kOld, 0755);
    write_file(folder.path() / "lockwell-desktop", kOldDesktop, 0750);
    auto result = install_from_archive(testing::tar_gz(c.entries), folder.path() / c.running);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(read_file(folder.path() / "lockwell"), c.command_line_after) << c.running;
    EXPECT_EQ(read_file(folder.path() / "lockwell-desktop"), c.desktop_after) << c.running;
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "lockwell-desktop").c_str(), &info), 0);
    // The window was written with 0750. That must survive even where its archive entry says 0700,
    // and even when the command line with 0755 is the running program.
    EXPECT_EQ(info.st_mode & 07777, 0750u) << "each program keeps its own permission bits";
    EXPECT_EQ(folder_listing(folder.path()),
              (std::vector<std::string>{"lockwell", "lockwell-desktop"}));
  }

  // Without the command line nothing is installed, not even the window.
  TempFolder folder;
  write_file(folder.path() / "lockwell", kOld, 0755);
  write_file(folder.path() / "lockwell-desktop", kOldDesktop, 0755);
  auto refused = install_from_archive(testing::tar_gz({{"lockwell-desktop", kNewDesktop}}),
                                      folder.path() / "lockwell-desktop");
  ASSERT_FALSE(refused.has_value());
  // The error names the command line because it is the one program every archive must hold; the
  // window alone is not enough.
  EXPECT_EQ(refused.error(), "the archive holds no \"lockwell\" executable");
  EXPECT_EQ(read_file(folder.path() / "lockwell-desktop"), kOldDesktop);
  EXPECT_EQ(folder_listing(folder.path()),
            (std::vector<std::string>{"lockwell", "lockwell-desktop"}));
}

// Every case runs against a fresh folder with a limit of 1000 bytes. Only the last case, with 2000
// bytes, reaches that limit; the others fail on their shape.
TEST(Install, RefusesUnsafeOrUnusableArchivesAndLeavesTheExecutable) {
  const Entry good{"lockwell", kNew};
  struct Case {
    std::vector<Entry> entries;
    std::string error;
  };
  // The "x/.." folder entry is quoted as x/../ in its message. "good" is placed before the bad
  // entry in several cases to show that a valid executable earlier in the archive does not save
  // it. A folder named lockwell does not count as the executable, and good followed by
  // "./lockwell" counts as the same name twice.
  const std::vector<Case> cases = {
      {{{"/lockwell", kNew}}, "the archive holds an absolute path: /lockwell"},
      {{{"../lockwell", kNew}}, "the archive holds a path that leaves its folder: ../lockwell"},
      {{good, {"a/../../evil", "x"}},
       "the archive holds a path that leaves its folder: a/../../evil"},
      {{good, {"x/..", "", Kind::kFolder}},
       "the archive holds a path that leaves its folder: x/../"},
      {{{"lockwell", "/bin/sh", Kind::kSymlink}}, "the archive holds a link: lockwell"},
      {{good, {"other", "/etc/passwd", Kind::kSymlink}}, "the archive holds a link: other"},
      {{{"target", "x"}, {"lockwell", "target", Kind::kHardlink}},
       "the archive holds a link: lockwell"},
      {{good, {"pipe", "", Kind::kFifo}}, "the archive holds a special file: pipe"},
      {{{"other", kNew}}, "the archive holds no \"lockwell\" executable"},
      {{{"lockwell", "", Kind::kFolder}}, "the archive holds no \"lockwell\" executable"},
      {{good, {"./lockwell", kNew}}, "the archive holds its executable twice"},
      {{{"lockwell", std::string(2000, 'x')}},
       "the archive's executable is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const auto installed = folder.path() / "lockwell";
    write_file(installed, kOld, 0755);
    // The third argument lowers the size limit from 512 MiB to 1000 bytes, so a small archive can
    // exceed it.
    auto result = install_from_archive(testing::tar_gz(c.entries), installed, 1000);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
    // A refused archive must leave the old contents and no temporary file beside them.
    EXPECT_EQ(read_file(installed), kOld) << c.error;
    EXPECT_EQ(folder_listing(folder.path()), std::vector<std::string>{"lockwell"}) << c.error;
  }
}

// A sparse entry declares a large size while storing few bytes. The limit has to be checked
// against the declared size, because the unpacked file would be that large.
TEST(Install, ChecksTheDeclaredSizeOfASparseEntryBeforeWritingAnything) {
  const std::string data = "#!/bin/sh\n";
  struct Case {
    std::uint64_t declared;
    std::uint64_t limit;
  };
  // A terabyte that carries ten bytes, against the real limit; and the same shape at a small
  // limit, one byte over it.
  for (const Case c : {Case{1ull << 40, kMaxExecutableBytes}, Case{1001, 1000}}) {
    TempFolder folder;
    const auto installed = folder.path() / "lockwell";
    write_file(installed, kOld, 0755);
    auto result = install_from_archive(testing::sparse_tar_gz("lockwell", data, c.declared),
                                       installed, c.limit);
    ASSERT_FALSE(result.has_value()) << c.declared;
    // The message quotes the limit in force, such as "larger than 1000 bytes", and never the
    // declared size.
    EXPECT_EQ(result.error(),
              "the archive's executable is larger than " + std::to_string(c.limit) + " bytes");
    EXPECT_EQ(read_file(installed), kOld);
    EXPECT_EQ(folder_listing(folder.path()), std::vector<std::string>{"lockwell"});
  }
  // At the limit it installs, the hole read back as zeros.
  TempFolder folder;
  const auto installed = folder.path() / "lockwell";
  write_file(installed, kOld, 0755);
  // A declared size of 1000 equals the limit of 1000, so it is accepted: the limit is inclusive.
  auto result =
      install_from_archive(testing::sparse_tar_gz("lockwell", data, 1000), installed, 1000);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Ten data bytes followed by 1000 - 10 = 990 zero bytes, the hole filled on disk.
  EXPECT_EQ(read_file(installed), data + std::string(1000 - data.size(), '\0'));
}

// One folder serves every damaged input, because none of them may change it.
TEST(Install, RefusesDamagedArchives) {
  TempFolder folder;
  const auto installed = folder.path() / "lockwell";
  write_file(installed, kOld);
  auto archive = testing::tar_gz({{"lockwell", std::string(100000, 'n')}});
  // A gzip stream cut at half its length, bytes that are not gzip at all, and an empty span.
  const std::vector<std::vector<std::uint8_t>> damaged = {
      {archive.begin(), archive.begin() + static_cast<long>(archive.size() / 2)},
      {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
      {},
  };
  for (const auto& bytes : damaged) {
    auto result = install_from_archive(bytes, installed);
    ASSERT_FALSE(result.has_value());
    // Only the "the archive" prefix is fixed; the rest is whatever the decompressor or tar reader
    // reports.
    EXPECT_TRUE(result.error().starts_with("the archive")) << result.error();
    EXPECT_EQ(read_file(installed), kOld);
    EXPECT_EQ(folder_listing(folder.path()), std::vector<std::string>{"lockwell"});
  }
  // The archive here is valid. A missing installed executable fails with the operating system's
  // text for ENOENT, not with an archive message.
  EXPECT_EQ(install_from_archive(archive, folder.path() / "missing").error(),
            "cannot find the installed executable: No such file or directory");
}

// The scheme is compared without regard to case, so "HTTPS" passes. "http" and "httpx" both get
// kInsecureEndpoint. A URL that cannot be parsed gets "bad update endpoint: " plus a non-empty
// detail.
TEST(Updater, EndpointsMustBeHttpsUrls) {
  UpdaterBuilder builder(UpdaterConfig{.endpoints = {"https://updates.example/latest.json"}});
  EXPECT_EQ(builder.set_endpoint("http://updates.example/latest.json").error(), kInsecureEndpoint);
  EXPECT_EQ(builder.set_endpoint("httpx://updates.example/").error(), kInsecureEndpoint);
  EXPECT_TRUE(builder.set_endpoint("HTTPS://updates.example/latest.json").has_value());
  EXPECT_TRUE(builder.build().has_value());
  const auto bad = builder.set_endpoint("http://[::1/latest.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("bad update endpoint: ")) << bad.error();
  EXPECT_GT(bad.error().size(), std::string("bad update endpoint: ").size());

  // build() applies the same check to endpoints given in the config. A config with no endpoints
  // cannot be built.
  EXPECT_EQ(
      UpdaterBuilder(UpdaterConfig{.endpoints = {"http://updates.example/x"}}).build().error(),
      kInsecureEndpoint);
  EXPECT_FALSE(UpdaterBuilder(UpdaterConfig{}).build().has_value());
}

TEST(Updater, ExplainsErrorsForPeople) {
  // Texts this function knows become fixed sentences that name the download site it is given. Any
  // other text keeps its wording behind "Could not install the update: ".
  EXPECT_EQ(explain_update("the archive must be downloaded over a secure protocol like `https`",
                           "lockwell.dev"),
            "The update server must be reachable over https. Plain http is refused, because an "
            "unencrypted update channel is somewhere a binary can be swapped in transit.");
  const std::string signature_sentence =
      "This update failed its signature check and was NOT installed. Do not install it by hand "
      "- download only from lockwell.dev.";
  EXPECT_EQ(explain_update("the signature does not match the data", "lockwell.dev"),
            signature_sentence);
  EXPECT_EQ(explain_update("no minisign public key is configured", "lockwell.dev"),
            signature_sentence);
  // "Signature missing" is not one of the mapped texts, so it falls through to the generic prefix
  // rather than the signature sentence.
  EXPECT_EQ(explain_update("Signature missing", "lockwell.dev"),
            "Could not install the update: Signature missing");
  EXPECT_EQ(explain_update("the download returned 404 Not Found", "lockwell.dev"),
            "Could not install the update: the download returned 404 Not Found");
}

TEST(Updater, HttpOverrideIsRefusedBeforeAnyRequest) {
  TempFolder folder;
  const auto installed = folder.path() / "lockwell";
  write_file(installed, kOld);
  // Port 1 on loopback refuses connections, so no request can succeed. The empty public key never
  // matters, because every call fails before any signature check.
  const UpdaterConfig config{.endpoints = {"https://127.0.0.1:1/updates/latest.json"},
                             .public_key = "",
                             .platform_key = "linux-x86_64",
                             .current_version = "0.2.0",
                             .executable = installed};
  // Port 1 on loopback would refuse a connection; these fail before one is tried.
  EXPECT_EQ(install_update(config, "http://127.0.0.1:1/latest.json", "lockwell.dev").error(),
            kInsecureEndpoint);
  const auto bad = install_update(config, "http://[oops", "lockwell.dev");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("bad update endpoint: ")) << bad.error();
  // A file location is for the check only: installing uses the configured endpoint.
  const auto file = install_update(config, "file:///nonexistent.json", "lockwell.dev");
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(
      file.error().starts_with("Could not install the update: cannot reach the update server: "))
      << file.error();
  EXPECT_EQ(read_file(installed), kOld);
}

// Each test gets its own folder, record path, and a PATH that finds the fake opener first.
class OpenDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    record_ = folder_.path() / "record";
    // The script writes its argument count, then each argument in brackets, and exits 3. The tests
    // below still expect open_download to succeed.
    write_file(
        folder_.path() / "xdg-open",
        // The record appears whole (a rename), since nobody waits for the opener.
        "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$RECORD.new\"\n"
        "mv \"$RECORD.new\" \"$RECORD\"\nexit 3\n",
        0755);
    // getenv returns null when PATH is unset; an empty string is then what TearDown restores.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (folder_.path().string() + ":" + old_path_).c_str(), 1);
    ::setenv("RECORD", record_.c_str(), 1);
  }
  // Only PATH is restored; RECORD and GATE stay set in the process environment.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The record the opener leaves, once it has left one (the test gives up after a minute).
  std::string wait_for_record() {
    // The wait is 6000 rounds of 10 ms, which makes the minute.
    for (int i = 0; i < 6000 && !std::filesystem::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = read_file(record_);
    // Removing the record lets a later wait in the same test see only the next opener's record.
    std::filesystem::remove(record_);
    return text;
  }

  TempFolder folder_;
  std::filesystem::path record_;
  std::string old_path_;
};

TEST_F(OpenDownload, OpensHttpsLinksAsTheOnlyArgument) {
  const std::string tricky = "https://lockwell.dev/download?a=1&b=$(touch pwned); x";
  for (const std::string& url : {std::string("https://"), tricky}) {
    auto result = open_download(url);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->dump(), nlohmann::ordered_json({{"opened", url}}).dump());
    // "1" means exactly one argument, and the bracketed line is the URL byte for byte.
    EXPECT_EQ(wait_for_record(), "1\n[" + url + "]\n");
  }
  // The $(touch pwned) in the link must never run, so no file of that name may appear in the
  // working directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenDownload, ReturnsWhileTheOpenerRunsAndReapsItLater) {
  // This opener stays in the foreground until the test writes to its FIFO, as a browser started
  // by some xdg-open fallbacks does. It reports its pid and which descriptors it holds beyond the
  // standard three.
  const auto gate = folder_.path() / "gate";
  // Opening a FIFO for reading blocks until a writer opens it, which keeps the opener in the
  // foreground.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_file(folder_.path() / "xdg-open",
             "#!/bin/sh\nexec 0</dev/null\n"
             "fds=$(ls /proc/$$/fd | sort -n | awk '$1 > 2' | tr '\\n' ' ')\n"
             "echo \"$$ [$fds]\" > \"$RECORD.new\"; mv \"$RECORD.new\" \"$RECORD\"\n"
             "read line < \"$GATE\"\n",
             0755);
  ::setenv("GATE", gate.c_str(), 1);
  // A descriptor opened without close-on-exec, as a library might: the opener must not get it.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  auto opened =
      std::async(std::launch::async, [] { return open_download("https://lockwell.dev/"); });
  // This is measured before the gate opens, so true means open_download returned while the opener
  // was still blocked.
  const bool returned = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::string record = wait_for_record();
  {
    // Let the opener finish whatever happened above.
    std::ofstream(gate) << "go\n";
  }
  ::close(stray);
  ASSERT_TRUE(returned) << "open_download waited for the opener";
  ASSERT_TRUE(opened.get().has_value());

  // stoi reads the leading pid from a record of the form "pid [fds]".
  const pid_t child = std::stoi(record);
  // The opener ran its shell, which may hold its script open; our descriptor must not be there.
  EXPECT_EQ(record.find(" " + std::to_string(stray) + " "), std::string::npos) << record;
  EXPECT_EQ(record.find("[" + std::to_string(stray) + " "), std::string::npos) << record;
  // Once it has ended it is reaped: no zombie left behind in /proc.
  const auto entry = "/proc/" + std::to_string(child);
  // An exited child that nobody waits for stays in /proc as a zombie, so this entry disappears
  // only once open_download has reaped it.
  for (int i = 0; i < 6000 && std::filesystem::exists(entry); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(entry)) << read_file(entry + "/stat");
}

TEST_F(OpenDownload, RefusesOtherLinksWithoutStartingAnything) {
  for (const char* url : {"http://lockwell.dev/download", "HTTPS://LOCKWELL.DEV/", "https:/x",
                          " https://lockwell.dev", "", "file:///etc/passwd"}) {
    EXPECT_EQ(open_download(url).error(), "refusing to open a download link that is not https")
        << url;
  }
  // No record means the opener was never started for any refused link.
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(OpenDownload, ReportsAnOpenerThatCannotStart) {
  ::setenv("PATH", (folder_.path() / "empty").c_str(), 1);
  EXPECT_EQ(open_download("https://lockwell.dev/").error(),
            "could not open the browser: No such file or directory");
}

TEST(Restart, RunsTheInstalledExecutableWithTheSameArguments) {
  TempFolder folder;
  const auto record = folder.path() / "ran";
  const auto executable = folder.path() / "lockwell";
  write_file(executable, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > " + record.string() + "\n", 0755);
  // On success restart replaces the child's image, so the parent sees the script's exit status. If
  // exec fails, the child exits with 99 instead.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)restart(executable, {executable.string(), "--flag", "two words"});
    ::_exit(99);  // only reached when exec failed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // $0 is the executable path, and "two words" stays one argument, so nothing is split by a shell.
  EXPECT_EQ(read_file(record), executable.string() + "|--flag|two words|");

  // restart returns a description only when it fails; in this process it returns without replacing
  // anything.
  EXPECT_EQ(restart(folder.path() / "missing", {"x"}),
            "could not restart the application: No such file or directory");
}

TEST(Restart, TheNewProgramInheritsOnlyTheDescriptorsItIsHanded) {
  TempFolder folder;
  const auto record = folder.path() / "fds";
  const auto executable = folder.path() / "lockwell";
  // Says for each descriptor number it is given whether it holds it (stat only, opens nothing).
  write_file(executable,
             "#!/bin/sh\nfor n in \"$@\"; do if [ -e /proc/$$/fd/$n ]; then printf 'open '; "
             "else printf 'closed '; fi; done > " +
                 record.string() + "\n",
             0755);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Two descriptors opened without close-on-exec, as a library might; one is handed over.
    const int stray = ::open("/dev/null", O_RDONLY);
    const int handed = ::open("/dev/null", O_RDONLY);
    // 98 marks a failed open, which keeps it apart from 99, a failed exec.
    if (stray < 0 || handed < 0) ::_exit(98);
    const int keep[] = {handed};
    (void)restart(executable, {executable.string(), std::to_string(stray), std::to_string(handed)},
                  keep);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(record), "closed open ");
}

TEST(Restart, KnowsItsOwnExecutableAndArguments) {
  // installed_executable() must resolve to the same file as /proc/self/exe.
  EXPECT_EQ(installed_executable(), std::filesystem::canonical("/proc/self/exe"));
  const auto arguments = current_arguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(std::filesystem::canonical(installed_executable()).filename(),
            std::filesystem::path(arguments.front()).filename());
  // The flag stays false until request_restart() is called in this process.
  EXPECT_FALSE(restart_requested());
  request_restart();
  EXPECT_TRUE(restart_requested());
}

}  // namespace
}  // namespace lockwell::update
