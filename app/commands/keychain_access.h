#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/keychain/keychain.h"
#include "core/keychain/secret_store.h"

namespace lockwell::commands {

// Where this process keeps the account's key and token, decided on first use:
//   kEnvironment  LOCKWELL_IDENTITY (age identity text) and LOCKWELL_TOKEN were given to the
//                 process (read-only; nothing on disk);
//   kFile         the folder key_file_folder() exists (made by `lockwell setup --key-store file`);
//   kKeyring      otherwise: the Secret Service.
enum class KeyStoreKind { kKeyring, kFile, kEnvironment };

// Moves LOCKWELL_IDENTITY and LOCKWELL_TOKEN out of the process environment into wiping
// buffers, so that no child process inherits them. Call first thing in main(), before any thread
// starts. Later calls do nothing.
void take_environment_credentials();

// Whether take_environment_credentials() found at least one of the two variables.
[[nodiscard]] bool has_environment_credentials();
// The public key of LOCKWELL_IDENTITY when it holds a valid identity.
[[nodiscard]] std::optional<std::string> environment_public_key();

// config_dir() / "keys": the file store's folder.
[[nodiscard]] std::filesystem::path key_file_folder();

// The kind the process uses now.
[[nodiscard]] KeyStoreKind key_store_kind();

// Makes kind the store of this process and of later ones: kFile creates key_file_folder()
// (mode 700); kKeyring removes that folder when it holds no item and refuses otherwise. Fails
// with one sentence; kEnvironment cannot be chosen here.
[[nodiscard]] std::expected<void, std::string> choose_key_store(KeyStoreKind kind);

// One sentence naming what keeps the process's store from working and how to choose another
// (no D-Bus session or Secret Service, only half of the environment pair, a key file refused
// for its permissions), or nullopt. Only asked after a read failed, because it may talk to the
// session bus; failed_read is that read's failure.
[[nodiscard]] std::optional<std::string> key_store_problem(const core::Error& failed_read);

// Writes and removes a throwaway item, so that setup learns before it registers with the relay
// whether the store can keep the new key. Fails with one sentence for people.
[[nodiscard]] std::expected<void, std::string> check_key_store_can_hold_items();

// The process's keychain, over the selected store. Any thread.
[[nodiscard]] core::Keychain keychain();

// Replaces the process's store and returns the previous one (null when none was made yet).
// For test suites, before any command runs: a Keychain obtained earlier keeps pointing at the
// store it was made with. The shipped binary never calls this.
std::unique_ptr<core::SecretStore> install_secret_store(std::unique_ptr<core::SecretStore> store);

}  // namespace lockwell::commands
