#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/secret.h"

namespace lockwell::core {

// Keychain status codes (the values macOS uses, kept so that messages and tests read the same
// on every platform).
inline constexpr int kStatusDuplicateItem = -25299;  // errSecDuplicateItem
inline constexpr int kStatusItemNotFound = -25300;   // errSecItemNotFound

// A failed store operation: its status code and the system's description of it (empty when
// the system has none).
struct StoreFailure {
  int status = 0;
  std::string description;

  // The description, or "error code {status}" when there is none.
  std::string detail() const {
    return description.empty() ? "error code " + std::to_string(status) : description;
  }
  friend bool operator==(const StoreFailure&, const StoreFailure&) = default;
};

template <typename T>
using SecretStoreResult = std::expected<T, StoreFailure>;

// Generic-password items keyed by service and account, at most one per pair. Implementations
// block until the backing service answers (which may include a permission prompt) and are
// safe to call from several threads: the identity and token caches read through one store
// under two different locks.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Creates an item; kStatusDuplicateItem when one exists for service and account.
  [[nodiscard]] virtual SecretStoreResult<void> add(std::string_view service,
                                                    std::string_view account,
                                                    std::span<const std::uint8_t> data) = 0;
  // Replaces the data of an existing item; kStatusItemNotFound when there is none.
  [[nodiscard]] virtual SecretStoreResult<void> update(std::string_view service,
                                                       std::string_view account,
                                                       std::span<const std::uint8_t> data) = 0;
  // The item's data; kStatusItemNotFound when there is none.
  [[nodiscard]] virtual SecretStoreResult<SecretBytes> read(std::string_view service,
                                                            std::string_view account) = 0;
  // Deletes the item; kStatusItemNotFound when there is none.
  [[nodiscard]] virtual SecretStoreResult<void> remove(std::string_view service,
                                                       std::string_view account) = 0;
};

// The system's text for the two statuses every store reports itself.
inline std::string status_description(int status) {
  switch (status) {
    case kStatusDuplicateItem:
      return "The specified item already exists in the keychain.";
    case kStatusItemNotFound:
      return "The specified item could not be found in the keychain.";
    default:
      return {};
  }
}

}  // namespace lockwell::core
