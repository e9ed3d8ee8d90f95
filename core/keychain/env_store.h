#pragma once

#include <optional>

#include "core/keychain/secret_store.h"

namespace lockwell::core {

// A read-only SecretStore over an identity text and a token handed to one process (from the
// environment, for CI secret stores): every account reads the same two items, nothing is ever
// written anywhere. Writes and removals fail with a sentence saying so; an absent half reads as
// a missing item. Any thread (immutable after construction).
class EnvSecretStore final : public SecretStore {
 public:
  EnvSecretStore(std::optional<SecretString> identity, std::optional<SecretString> token)
      : identity_(std::move(identity)), token_(std::move(token)) {}

  [[nodiscard]] SecretStoreResult<void> add(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> data) override;
  [[nodiscard]] SecretStoreResult<void> update(std::string_view service, std::string_view account,
                                               std::span<const std::uint8_t> data) override;
  [[nodiscard]] SecretStoreResult<SecretBytes> read(std::string_view service,
                                                    std::string_view account) override;
  [[nodiscard]] SecretStoreResult<void> remove(std::string_view service,
                                               std::string_view account) override;

 private:
  std::optional<SecretString> identity_;
  std::optional<SecretString> token_;
};

}  // namespace lockwell::core
