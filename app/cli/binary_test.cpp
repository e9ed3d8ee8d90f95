// The command-line program as built: it must not pay for the desktop, and it must run where
// there is no display at all.
#include <gtest/gtest.h>
#include <stdio.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/lockwell_cli.h"
#include "tests/support/temp_folder.h"

namespace {

using lockwell::test::CliOutcome;
using lockwell::test::run_lockwell;

// Runs command through the shell and returns everything it writes to stdout (stderr is not
// captured); if popen fails, the result is empty.
std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer;
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

TEST(CommandLineBinary, LinksNoGuiLibrary) {
  const std::string libraries = output_of("ldd '" + lockwell::test::lockwell_binary() + "'");
  // Guards the loop below: ldd output without libc means nothing was listed, and then every
  // absence check would pass vacuously.
  ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  for (const char* gui : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libayatana",
                          "libappindicator", "libX11", "libwayland", "libcairo", "libpango"}) {
    EXPECT_EQ(libraries.find(gui), std::string::npos) << gui << " in\n" << libraries;
  }
}

TEST(CommandLineBinary, RunsWithoutADisplay) {
  const lockwell::test::TempFolder folder("binary");
  const std::string home = folder.path().string();
  // A nullopt value unsets the variable for the run, so the binary sees no X or Wayland display
  // and no session bus address.
  const std::map<std::string, std::optional<std::string>> headless = {
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"LOCKWELL_HOME", home},
      {"LOCKWELL_RELAY", "http://127.0.0.1:9"}};
  const CliOutcome help = run_lockwell({{"--help"}, headless});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find("pull"), std::string::npos);

  const CliOutcome status = run_lockwell({{"status", "--json"}, headless});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // status --json is pretty-printed with two-space indents, and without a configuration it still
  // exits 0, with nulls and the relay from LOCKWELL_RELAY.
  EXPECT_EQ(status.out,
            "{\n  \"ready\": false,\n  \"email\": null,\n  \"person_id\": null,\n  "
            "\"public_key\": null,\n  \"relay_url\": \"http://127.0.0.1:9\",\n  "
            "\"fingerprint\": null\n}\n");

  // Commands that need an account fail with exit status 1, unlike the usage errors below.
  const CliOutcome not_set_up = run_lockwell({{"ls"}, headless});
  EXPECT_EQ(not_set_up.exit_code, 1);
  EXPECT_EQ(not_set_up.err, "Not set up on this Mac yet.\n");
}

// Exit status 2 and a hint for every kind of wrong command line; nothing on stdout.
TEST(CommandLineBinary, UsageErrorsExitTwo) {
  // Each case is a malformed command line, such as an unknown option or command, a missing
  // argument or an option value out of range; 70000 is above the largest TCP port, 65535.
  const std::vector<std::vector<std::string>> cases = {
      {"pull", "--bogus"},
      {"get"},
      {"nosuchcommand"},
      {"pull", "--format", "yaml"},
      {"link"},
      {"serve", "--port", "70000"},
      {"rm", "X"},
  };
  for (const auto& args : cases) {
    // A LOCKWELL_HOME that does not exist keeps every case from depending on a configuration.
    const CliOutcome outcome = run_lockwell({args, {{"LOCKWELL_HOME", "/nonexistent-lockwell"}}});
    EXPECT_EQ(outcome.exit_code, 2) << args[0] << ": " << outcome.err;
    EXPECT_EQ(outcome.out, "") << args[0];
    EXPECT_FALSE(outcome.err.empty()) << args[0];
  }
}

TEST(CommandLineBinary, EveryCommandHasHelpWithExamples) {
  for (const char* command :
       {"setup", "status", "whoami", "projects", "link", "unlink", "ls", "get", "set", "rm", "pull",
        "import", "export", "share", "unshare", "members", "serve"}) {
    const CliOutcome help = run_lockwell({{command, "--help"}});
    EXPECT_EQ(help.exit_code, 0) << command;
    // The help text must hold an "Examples:" heading followed by an indented lockwell command
    // line.
    EXPECT_NE(help.out.find("Examples:\n  lockwell "), std::string::npos) << command << help.out;
  }
}

}  // namespace
