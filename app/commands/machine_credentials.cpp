/*
 * Registers a new machine account with the relay under a freshly made key, then formats its
 * identity, token and relay as lines to paste; nothing is written on this machine.
 */
#include "app/commands/machine_credentials.h"

#include "app/config/config.h"
#include "app/relay/relay.h"
#include "core/identity.h"
#include "core/text.h"

namespace lockwell::commands {

std::expected<MachineCredentials, std::string> register_machine(std::string_view email_arg,
                                                                std::string_view relay_arg) {
  const std::string email(core::trim(email_arg));
  // Only the presence of "@" is checked here; anything else about the address is left to the
  // relay.
  if (email.empty() || email.find('@') == std::string::npos) {
    return std::unexpected(std::string("That doesn't look like an email address."));
  }
  const std::string_view relay = core::without_trailing_slashes(core::trim(relay_arg));
  // An all-space argument counts as empty and picks the default relay; otherwise trailing slashes
  // are removed.
  const std::string relay_url =
      core::trim(relay_arg).empty() ? config::default_relay() : std::string(relay);

  // The key is made before registering, and on any failure it is simply dropped.
  core::Identity identity = core::Identity::generate();
  auto registration =
      relay_client::register_person(relay_url, email, identity.recipient().as_str());
  if (!registration) {
    // email_taken gets its own sentence naming the address and relay; other refusals pass on the
    // relay's message.
    if (registration.error().code == "email_taken") {
      return std::unexpected(email + " is already registered on " + relay_url +
                             "; use another address for this machine.");
    }
    return std::unexpected(std::move(registration.error().message));
  }
  // The email is taken from the relay's reply, not from the argument.
  return MachineCredentials{
      .person_id = registration->person.id,
      .email = registration->person.email,
      .relay_url = relay_url,
      .identity = identity.expose_secret(),
      .token = std::move(registration->token),
  };
}

core::SecretString credential_lines(const MachineCredentials& credentials) {
  // Built in a SecretString like the secrets it holds; every line, the last included, ends with a
  // newline.
  core::SecretString out;
  out.append("LOCKWELL_IDENTITY=");
  out.append(credentials.identity.view());
  out.append("\nLOCKWELL_TOKEN=");
  out.append(credentials.token.view());
  out.append("\nLOCKWELL_RELAY=");
  out.append(credentials.relay_url);
  out.append("\n");
  return out;
}

}  // namespace lockwell::commands
