#include "app/commands/keychain_access.h"

#include <mutex>

#include "core/keychain/libsecret_store.h"

namespace lockwell::commands {
namespace {

std::mutex store_mutex;
std::unique_ptr<core::SecretStore> installed;  // guarded by store_mutex

}  // namespace

core::Keychain keychain() {
  std::lock_guard lock(store_mutex);
  if (!installed) installed = std::make_unique<core::LibsecretStore>();
  return core::Keychain(*installed);
}

std::unique_ptr<core::SecretStore> install_secret_store(std::unique_ptr<core::SecretStore> store) {
  std::lock_guard lock(store_mutex);
  std::swap(installed, store);
  return store;
}

}  // namespace lockwell::commands
