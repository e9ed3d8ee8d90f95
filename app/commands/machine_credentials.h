#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/secret.h"

namespace lockwell::commands {

// A machine account (a CI runner, a server) registered for use through LOCKWELL_IDENTITY and
// LOCKWELL_TOKEN: its key pair is made here, registered with the relay, handed back once and
// kept nowhere on this machine. The machine is then added to projects like a teammate.
struct MachineCredentials {
  std::string person_id;
  std::string email;            // as the relay registered it
  std::string relay_url;        // no trailing "/"
  core::SecretString identity;  // the age identity text
  core::SecretString token;
};

// Trims email (must then hold "@") and relay_url (empty: the default relay; trailing "/"
// removed) like setup, makes a key and registers it. Leaves config.json and every key store
// untouched. Fails with setup's sentences (email, "email_taken", the relay's message).
[[nodiscard]] std::expected<MachineCredentials, std::string> register_machine(
    std::string_view email, std::string_view relay_url);

// The lines to paste into a CI system's secret store:
//   LOCKWELL_IDENTITY=AGE-SECRET-KEY-1…
//   LOCKWELL_TOKEN=…
//   LOCKWELL_RELAY=…          (not a secret; needed only where config.json is absent)
[[nodiscard]] core::SecretString credential_lines(const MachineCredentials& credentials);

}  // namespace lockwell::commands
