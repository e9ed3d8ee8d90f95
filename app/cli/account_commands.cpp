// setup, status, whoami: the account on this machine, in human form.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/cli/command_support.h"
#include "app/cli/subcommands.h"
#include "app/cli/terminal.h"
#include "app/commands/account.h"
#include "app/commands/account_opening.h"
#include "app/commands/keychain_access.h"
#include "app/commands/machine_credentials.h"
#include "app/commands/status.h"

namespace lockwell::cli {
namespace {

// Filled by CLI11 from the setup subcommand's options; an empty key_store means setup runs without
// choosing a key store first.
struct SetupOptions {
  std::string email;
  std::string relay;
  bool json = false;
  std::string key_store;  // "", "keyring" or "file"
  bool print_credentials = false;
};

// A machine account whose key and token go to stdout once, for a CI system's secret store,
// and nowhere else.
int print_credentials(const SetupOptions& options) {
  // The key store is neither chosen nor consulted on this path: --print-credentials excludes
  // --key-store when the command line is parsed.
  auto credentials = commands::register_machine(options.email, options.relay);
  if (!credentials) return fail(credentials.error());
  // The notice goes to stderr so that stdout carries only the credential lines, which a script can
  // capture on their own.
  std::cerr << "Registered " << credentials->email << " on " << credentials->relay_url
            << ". Its key and token are shown this once and kept nowhere on this machine: put "
               "them in your CI system's secret store, then share projects with "
            << credentials->email << " like with a teammate.\n";
  // The lines stay in a SecretString and are printed through a view of it, not copied into a plain
  // string.
  const core::SecretString lines = commands::credential_lines(*credentials);
  return print(lines.view());
}

int run_setup(const SetupOptions& options) {
  if (options.print_credentials) return print_credentials(options);
  // Checked before choose_key_store, since choosing the file store can create this folder; the
  // rollback below then reverts only a folder that this attempt made.
  const bool had_folder = std::filesystem::exists(commands::key_file_folder());
  if (!options.key_store.empty()) {
    auto chosen =
        commands::choose_key_store(options.key_store == "file" ? commands::KeyStoreKind::kFile
                                                               : commands::KeyStoreKind::kKeyring);
    if (!chosen) return fail(chosen.error());
  }
  auto status = commands::setup(options.email, options.relay);
  if (!status) {
    // A key folder made for this attempt and left empty goes again.
    if (!had_folder && options.key_store == "file") {
      (void)commands::choose_key_store(commands::KeyStoreKind::kKeyring);
    }
    return fail(status.error());
  }
  // The JSON answer is the status as setup returned it, without the fingerprint field that status
  // --json adds.
  if (options.json) return print_json(commands::to_json(*status));
  // A status without an email still prints, with an empty name in the sentence.
  std::string text = "Set up " + status->email.value_or("") + " on " + status->relay_url + ".\n";
  if (status->public_key) {
    text += "Your key's fingerprint is " + commands::fingerprint(*status->public_key) +
            "; teammates can compare it with what they see for you.\n";
  }
  return print(text);
}

// With --json the status prints even when the machine is not set up, exiting 0 with nulls, while
// the text form fails in that case.
int run_status(bool json) {
  const commands::Status status = commands::status();
  if (json) {
    nlohmann::ordered_json out = commands::to_json(status);
    // Added after to_json's keys, and ordered_json keeps insertion order, so fingerprint is always
    // the last key, as the binary test expects.
    out["fingerprint"] = status.public_key
                             ? nlohmann::ordered_json(commands::fingerprint(*status.public_key))
                             : nlohmann::ordered_json(nullptr);
    return print_json(out);
  }
  if (!status.ready) return fail(commands::kNotSetUp);
  std::vector<std::vector<std::string>> rows = {
      {"email", status.email.value_or("")},
      {"relay", status.relay_url},
      {"fingerprint",
       status.public_key ? commands::fingerprint(*status.public_key) : "(no public key recorded)"},
      {"person id", status.person_id.value_or("")},
  };
  std::string text;
  for (const auto& row : rows) {
    std::string label = row[0];
    // Pads each label with spaces to 13 characters so the values line up: "relay" gets 8 spaces
    // and "fingerprint" gets 2; a label longer than 13 would be cut.
    label.resize(13, ' ');
    text += bold(label) + row[1] + "\n";
  }
  return print(text);
}

int run_whoami(bool json) {
  auto config = commands::require_config();
  // Unlike status, whoami fails whenever require_config fails, in the JSON form too.
  if (!config) return fail(config.error());
  if (json) {
    return print_json({{"email", config->email},
                       {"person_id", config->person_id},
                       {"relay_url", config->relay_url}});
  }
  return print(config->email + "\n");
}

}  // namespace

// Each subcommand's options live in a shared_ptr copied into its callback, because CLI11 runs the
// callbacks during parsing, after this function has returned; exit_code is captured by reference,
// so it must outlive parsing.
void add_account_commands(CLI::App& app, int& exit_code) {
  auto setup = std::make_shared<SetupOptions>();
  CLI::App* setup_command = app.add_subcommand(
      "setup", "Make this machine's key pair, register it with the relay and keep the key here.");
  setup_command->add_option("--email", setup->email, "Your email address")->required();
  setup_command->add_option("--relay", setup->relay,
                            "Relay address (default: LOCKWELL_RELAY, then the hosted relay)");
  setup_command
      ->add_option("--key-store", setup->key_store,
                   "Where to keep the key and token: keyring (the desktop's Secret Service) or "
                   "file (files of mode 600 in the configuration folder, for machines without "
                   "a keyring)")
      ->check(CLI::IsMember({"keyring", "file"}));
  setup_command
      ->add_flag("--print-credentials", setup->print_credentials,
                 "Register a machine account (CI, server) and print LOCKWELL_IDENTITY and "
                 "LOCKWELL_TOKEN once instead of keeping them here")
      ->excludes("--key-store");
  add_json_flag(setup_command, setup->json);
  add_examples(setup_command,
               {"lockwell setup --email ada@example.com",
                "lockwell setup --email ada@example.com --relay http://127.0.0.1:8787",
                "lockwell setup --email build@example.com --key-store file",
                "lockwell setup --email ci@example.com --print-credentials"});
  setup_command->callback([setup, &exit_code] { exit_code = run_setup(*setup); });

  auto status_json = std::make_shared<bool>(false);
  CLI::App* status =
      app.add_subcommand("status", "Show this machine's account: email, relay, key fingerprint.");
  add_json_flag(status, *status_json);
  add_examples(status, {"lockwell status", "lockwell status --json"});
  status->callback([status_json, &exit_code] { exit_code = run_status(*status_json); });

  auto whoami_json = std::make_shared<bool>(false);
  CLI::App* whoami = app.add_subcommand("whoami", "Print the email this machine is set up for.");
  add_json_flag(whoami, *whoami_json);
  add_examples(whoami, {"lockwell whoami"});
  whoami->callback([whoami_json, &exit_code] { exit_code = run_whoami(*whoami_json); });
}

}  // namespace lockwell::cli
