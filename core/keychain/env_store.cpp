/*
 * Implements the read-only store over two held texts. add, update and remove always fail with one
 * fixed sentence and status -1. read picks one of the two texts by service name and ignores the
 * account. A missing item carries kStatusItemNotFound, so callers such as Keychain::load_pending
 * see it as absent.
 */
#include "core/keychain/env_store.h"

#include "core/keychain/keychain.h"

namespace lockwell::core {
namespace {

StoreFailure read_only() {
  return StoreFailure{-1,
                      "the key and token come from LOCKWELL_IDENTITY and LOCKWELL_TOKEN, "
                      "which cannot be changed from here"};
}

}  // namespace

SecretStoreResult<void> EnvSecretStore::add(std::string_view, std::string_view,
                                            std::span<const std::uint8_t>) {
  return std::unexpected(read_only());
}

SecretStoreResult<void> EnvSecretStore::update(std::string_view, std::string_view,
                                               std::span<const std::uint8_t>) {
  return std::unexpected(read_only());
}

SecretStoreResult<SecretBytes> EnvSecretStore::read(std::string_view service, std::string_view) {
  // Any other service, such as the pending-identity service, gets nullptr; that and an empty
  // optional both end as not found below.
  const std::optional<SecretString>* item = service == kIdentityService ? &identity_
                                            : service == kTokenService  ? &token_
                                                                        : nullptr;
  if (item == nullptr || !*item) {
    return std::unexpected(
        StoreFailure{kStatusItemNotFound, status_description(kStatusItemNotFound)});
  }
  const std::string_view text = (*item)->view();
  // Returns the held text's bytes as they are; UTF-8 checks and trimming happen in Keychain.
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretStoreResult<void> EnvSecretStore::remove(std::string_view, std::string_view) {
  return std::unexpected(read_only());
}

}  // namespace lockwell::core
