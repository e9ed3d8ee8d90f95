#pragma once

#include <memory>

#include "core/keychain/keychain.h"
#include "core/keychain/secret_store.h"

namespace lockwell::commands {

// The process's keychain, over the installed store: the Secret Service unless something else
// was installed. Any thread.
[[nodiscard]] core::Keychain keychain();

// Replaces the process's store and returns the previous one (null when none was made yet).
// For test suites, before any command runs: a Keychain obtained earlier keeps pointing at the
// store it was made with. The shipped binary never calls this.
std::unique_ptr<core::SecretStore> install_secret_store(std::unique_ptr<core::SecretStore> store);

}  // namespace lockwell::commands
