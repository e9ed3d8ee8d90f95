#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lockwell::commands {

// The page's view of this machine: set up or not, and for whom.
struct Status {
  bool ready = false;                     // config.json was read
  std::optional<std::string> email;       // null when not ready
  std::optional<std::string> person_id;   // null when not ready
  std::optional<std::string> public_key;  // null when not ready or not configured
  std::string relay_url;                  // the default relay when not ready

  friend bool operator==(const Status&, const Status&) = default;
};

// Reads config.json afresh; never looks at the caches, the keychain or the relay. Never fails.
[[nodiscard]] Status status();

// {"ready", "email", "person_id", "public_key", "relay_url"} in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const Status& status);

}  // namespace lockwell::commands
