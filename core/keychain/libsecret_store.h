#pragma once

#include <optional>
#include <string>

#include "core/keychain/secret_store.h"

namespace lockwell::core {

// SecretStore over the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC) through
// libsecret, in the user's default collection. One schema with the attributes "service" and
// "account"; items written by hand with `secret-tool store ... service S account A` match too.
// Storing (add, update) removes every other item with the same service and account, whatever
// its schema or further attributes, so a pair never has two items to choose from on reading.
// Secrets travel as binary values and are wiped here after copying. Failures other than a
// missing item carry libsecret's message. Blocking; safe on any thread (every call runs its own
// D-Bus exchange).
class LibsecretStore final : public SecretStore {
 public:
  [[nodiscard]] SecretStoreResult<void> add(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> data) override;
  [[nodiscard]] SecretStoreResult<void> update(std::string_view service, std::string_view account,
                                               std::span<const std::uint8_t> data) override;
  [[nodiscard]] SecretStoreResult<SecretBytes> read(std::string_view service,
                                                    std::string_view account) override;
  [[nodiscard]] SecretStoreResult<void> remove(std::string_view service,
                                               std::string_view account) override;

  // Why no Secret Service can be reached, in plain words ("this session has no D-Bus session
  // bus", "no Secret Service such as GNOME Keyring runs in this D-Bus session"), or nullopt
  // when one answers. Connects to the session bus without starting anything on a display.
  [[nodiscard]] static std::optional<std::string> unreachable_reason();
};

}  // namespace lockwell::core
