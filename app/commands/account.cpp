/*
 * Creates, resets and inspects the local account, and exposes these operations as named commands
 * with text arguments. setup registers a freshly generated identity with the relay, stores the key
 * and token in the keychain before writing the config, and then clears caches. reset asks the
 * relay to release the account, then removes keychain items, the config file and caches; a
 * keychain item that stays behind gives a warning, not a failure. set_relay_url and my_fingerprint
 * read the saved config. fingerprint turns a public key into a short code, and account_commands
 * hands the command table to its caller.
 */
#include "app/commands/account.h"

#include <sodium.h>

#include <filesystem>
#include <system_error>

#include "app/commands/account_opening.h"
#include "app/commands/caches.h"
#include "app/commands/command_groups.h"
#include "app/commands/keychain_access.h"
#include "app/config/config.h"
#include "app/relay/relay.h"
#include "core/identity.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

// The person id comes from the relay and ends up in a command line that people paste into a
// shell, so anything beyond plain id characters is single-quoted.
std::string shell_word(std::string_view word) {
  // An id made only of these characters is returned as it is. Any other character, or an empty id,
  // makes the whole word single-quoted, with each apostrophe written as '\''; ab'c becomes
  // 'ab'\''c'.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_.:@%+=,/") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

constexpr std::string_view kStillInSharedProjects =
    "Your account is still in projects you share with other people, so the relay kept it and "
    "nothing was changed. \"Delete account\" in Settings re-encrypts those projects without "
    "you and then deletes the account.";

// Builds the command line shown after a keychain warning, so the person can remove the leftover
// item; the id goes through shell_word.
std::string removal_hint(std::string_view service, std::string_view person_id) {
  return "\n\n  secret-tool clear service " + std::string(service) + " account " +
         shell_word(person_id);
}

// Each *_command wrapper passes an error string through unchanged and turns a success into JSON
// for CommandResult.
CommandResult setup_command(const Args& args) {
  auto status = setup(args.text("email"), args.text("relayUrl"));
  if (!status) return std::unexpected(std::move(status.error()));
  return to_json(*status);
}

CommandResult reset_command(const Args&) {
  auto outcome = reset();
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return to_json(*outcome);
}

CommandResult set_relay_url_command(const Args& args) {
  auto status = set_relay_url(args.text("relayUrl"));
  if (!status) return std::unexpected(std::move(status.error()));
  return to_json(*status);
}

CommandResult my_fingerprint_command(const Args&) {
  auto text = my_fingerprint();
  if (!text) return std::unexpected(std::move(text.error()));
  return nlohmann::ordered_json(std::move(*text));
}

const Command kAccountCommands[] = {
    {.name = "setup",
     .args = {{"email", ArgKind::kText}, {"relayUrl", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = setup_command},
    {.name = "reset", .args = {}, .runs_on = RunsOn::kInline, .handler = reset_command},
    {.name = "set_relay_url",
     .args = {{"relayUrl", ArgKind::kText}},
     .runs_on = RunsOn::kInline,
     .handler = set_relay_url_command},
    {.name = "my_fingerprint",
     .args = {},
     .runs_on = RunsOn::kInline,
     .handler = my_fingerprint_command},
};

}  // namespace

// warning is null in the JSON when no keychain item stayed behind.
nlohmann::ordered_json to_json(const ResetOutcome& outcome) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["status"] = to_json(outcome.status);
  json["warning"] = outcome.warning ? nlohmann::ordered_json(*outcome.warning) : nullptr;
  return json;
}

// The email check only asks for a non-empty, trimmed text containing '@'. An empty relay argument
// means the default relay. Trailing slashes are dropped, so the comparison with the saved config
// uses the same form.
std::expected<Status, std::string> setup(std::string_view email_arg, std::string_view relay_arg) {
  const std::string email(core::trim(email_arg));
  if (email.empty() || email.find('@') == std::string::npos) {
    return std::unexpected(std::string("That doesn't look like an email address."));
  }
  const std::string_view trimmed_relay = core::trim(relay_arg);
  const std::string relay = trimmed_relay.empty()
                                ? config::default_relay()
                                : std::string(core::without_trailing_slashes(trimmed_relay));

  // When the saved config already has a public key for the same email, letter case ignored, and
  // the same relay, nothing is sent to the relay. Only the caches are cleared, so running setup
  // twice does not register twice.
  if (auto existing = config::load(); existing && existing->public_key &&
                                      core::equal_ignoring_ascii_case(existing->email, email) &&
                                      existing->relay_url == relay) {
    clear_caches();
    return status();
  }

  // A registration whose key cannot be kept burns the address on that relay for good.
  if (auto usable = check_key_store_can_hold_items(); !usable) {
    return std::unexpected(std::move(usable.error()));
  }

  core::Identity identity = core::Identity::generate();
  const std::string public_key = identity.recipient().as_str();

  // Only email_taken gets its own sentence; any other relay error passes its message on.
  auto registration = relay_client::register_person(relay, email, public_key);
  if (!registration) {
    if (registration.error().code == "email_taken") {
      return std::unexpected(email + " is already registered on " + relay +
                             ", and this Mac has no key for it. An account cannot be recovered "
                             "- only its private key opens it. Use a different email, or clear "
                             "that registration on the relay.");
    }
    return std::unexpected(std::move(registration.error().message));
  }
  const relay_client::Person& person = registration->person;

  // The identity and token go to the keychain before the config is saved. If either store fails,
  // the old config file stays untouched, although the registration already exists on the relay.
  core::Keychain store = keychain();
  if (auto stored = store.store(person.id, identity); !stored) {
    return std::unexpected("Keychain: " + stored.error().message());
  }
  if (auto stored = store.store_token(person.id, registration->token.view()); !stored) {
    return std::unexpected("Keychain: " + stored.error().message());
  }

  // Only update_manifest is kept from a previous config. The token field in the file stays empty,
  // since the token was stored in the keychain.
  std::optional<std::string> update_manifest;
  if (auto previous = config::load()) update_manifest = previous->update_manifest;
  const config::Config fresh{
      .person_id = person.id,
      .email = person.email,
      .relay_url = relay,
      .public_key = public_key,
      .token = std::nullopt,
      .update_manifest = std::move(update_manifest),
  };
  if (auto saved = config::save(fresh); !saved) {
    return std::unexpected("Could not save config: " + saved.error());
  }
  clear_caches();
  return status();
}

// Without a saved config, only the config file removal and the cache clearing happen. A missing
// config file counts as success.
std::expected<ResetOutcome, std::string> reset() {
  std::optional<std::string> warning;
  if (auto config = config::load()) {
    // Only an account the relay released, or one it no longer knows, or a relay that cannot be
    // asked at all lets the local clean-up go on; any refusal of the relay stops it, changing
    // nothing here.
    bool released = false;
    // No client from relay_for, or an error code among unauthorized, unreachable, no_token and
    // bad_request, lets clean-up go on with released false, which changes the wording of any
    // warning.
    if (auto client = relay_for(*config)) {
      auto answer = client->delete_with_body("/people/me", nlohmann::json::object());
      if (answer) {
        released = true;
      } else if (const std::string& code = answer.error().code; code == "reencryption_required") {
        return std::unexpected(std::string(kStillInSharedProjects));
      } else if (code != "unauthorized" && code != "unreachable" && code != "no_token" &&
                 code != "bad_request") {
        return std::unexpected(std::move(answer.error().message));
      }
    }

    core::Keychain store = keychain();
    // A rotation that never finished leaves its new key as the pending item: a private key of
    // this account like the other, so it goes too (usually there is none to remove).
    (void)store.delete_pending(config->person_id);
    if (auto removed = store.delete_identity(config->person_id); !removed) {
      warning = std::string(released ? "Your account was released, but this" : "This") +
                " Mac's key could not be removed from the Keychain (" + removed.error().message() +
                ")." + (released ? " It no longer opens anything." : "") +
                " Remove it with:" + removal_hint(core::kIdentityService, config->person_id);
    }
    // Only the first keychain failure becomes the warning; the token sentence is used only when
    // removing the identity succeeded. For example, released with a failed token delete gives
    // "Your account was released and this Mac's key removed, but the stored relay token could not
    // be deleted. It grants nothing now. Remove it with:" followed by the secret-tool line.
    if (auto removed = store.delete_token(config->person_id); !removed && !warning) {
      warning = std::string(released ? "Your account was released and this Mac's key removed"
                                     : "This Mac's key was removed") +
                ", but the stored relay token could not be deleted." +
                (released ? " It grants nothing now." : "") +
                " Remove it with:" + removal_hint(core::kTokenService, config->person_id);
    }
  }

  const std::filesystem::path path = config::config_path();
  std::error_code error;
  std::filesystem::remove(path, error);
  // Any removal error other than a missing file fails reset, even though the keychain items are
  // already gone by then.
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected("Could not remove " + path.string() + ": " + error.message());
  }
  clear_caches();
  return ResetOutcome{status(), std::move(warning)};
}

std::expected<Status, std::string> set_relay_url(std::string_view relay_url) {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  // The new URL is trimmed and loses its trailing slashes, as in setup, before the whole config is
  // saved again.
  config->relay_url = std::string(core::without_trailing_slashes(core::trim(relay_url)));
  if (auto saved = config::save(*config); !saved) return std::unexpected(std::move(saved.error()));
  return status();
}

std::expected<std::string, std::string> my_fingerprint() {
  auto config = require_config();
  if (!config) return std::unexpected(std::move(config.error()));
  if (!config->public_key)
    return std::unexpected(std::string("No public key recorded for this Mac."));
  return fingerprint(*config->public_key);
}

// Hashes the public key text with SHA-256 and shows the first 8 digest bytes as 16 uppercase hex
// digits in four dash-joined groups, shaped like "1A2B-3C4D-5E6F-7081". The same key always gives
// the same code.
std::string fingerprint(std::string_view public_key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(public_key.data()),
                     public_key.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) out += '-';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::span<const Command> account_commands() { return kAccountCommands; }

}  // namespace lockwell::commands
