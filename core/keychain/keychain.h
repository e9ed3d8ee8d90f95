#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/identity.h"
#include "core/keychain/secret_store.h"
#include "core/secret.h"

namespace lockwell::core {

inline constexpr std::string_view kIdentityService = "dev.lockwell.identity";
inline constexpr std::string_view kTokenService = "dev.lockwell.token";
// A new identity whose key rotation the relay has not confirmed yet (see key_rotation.h).
inline constexpr std::string_view kPendingIdentityService = "dev.lockwell.identity.pending";

// The two secrets of an account as keychain items, one per person id: the identity (its text
// form) and the relay access token. Borrows the store; reports failures, never retries or
// interprets them. Every failure is kKeychain ("keychain: {detail}") except an identity item
// that holds no valid identity (kInvalidIdentity). Every buffer that held secret bytes is
// wiped. Used from one thread at a time, like the store.
class Keychain {
 public:
  explicit Keychain(SecretStore& store) : store_(store) {}

  // Creates or overwrites the identity item.
  [[nodiscard]] Result<void> store(std::string_view person_id, const Identity& identity);
  // Reads, checks UTF-8, trims Unicode white space and parses the identity item.
  [[nodiscard]] Result<Identity> load(std::string_view person_id);
  // Deletes the identity item ("delete" in the item's life cycle; the word is taken in C++).
  [[nodiscard]] Result<void> delete_identity(std::string_view person_id);

  // The pending identity item: a rotated key kept from before the relay can take its public
  // half until the rotation's outcome is known, so it is never lost with a lost reply. Stored,
  // read and checked like the identity item; load_pending answers nullopt when there is none.
  [[nodiscard]] Result<void> store_pending(std::string_view person_id, const Identity& identity);
  [[nodiscard]] Result<std::optional<Identity>> load_pending(std::string_view person_id);
  [[nodiscard]] Result<void> delete_pending(std::string_view person_id);

  // Creates or overwrites the token item.
  [[nodiscard]] Result<void> store_token(std::string_view person_id, std::string_view token);
  // Reads, checks UTF-8 ("token is not valid UTF-8") and trims the token item; may be empty.
  [[nodiscard]] Result<SecretString> load_token(std::string_view person_id);
  [[nodiscard]] Result<void> delete_token(std::string_view person_id);

 private:
  [[nodiscard]] Result<void> write(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> data);
  [[nodiscard]] Result<Identity> load_identity_item(std::string_view service,
                                                    std::string_view person_id);
  SecretStore& store_;
};

}  // namespace lockwell::core
