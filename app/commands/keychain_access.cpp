/*
 * Picks and holds this process's one secret store behind a single mutex.
 * take_environment_credentials moves the two environment variables into wiping buffers.
 * store_locked then makes the store on first use: the environment pair when either variable was
 * found, the file store when its folder exists, and the Secret Service otherwise. choose_key_store
 * changes what the next first use picks, by creating or removing the folder and dropping the store
 * already made. install_secret_store swaps in a test store and clears the kind, and the other
 * functions read that empty kind as "test store". keychain() wraps whatever store is current.
 */
#include "app/commands/keychain_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "app/config/config.h"
#include "core/identity.h"
#include "core/keychain/env_store.h"
#include "core/keychain/file_store.h"
#include "core/keychain/libsecret_store.h"
#include "core/text.h"

namespace lockwell::commands {
namespace {

constexpr std::string_view kIdentityVariable = "LOCKWELL_IDENTITY";
constexpr std::string_view kTokenVariable = "LOCKWELL_TOKEN";
// Appended to the keyring failure sentences so that each one ends with the two other ways to keep
// the key.
constexpr std::string_view kHowToChoose =
    "choose `lockwell setup --key-store file` (a private file in the configuration folder) or "
    "set LOCKWELL_IDENTITY and LOCKWELL_TOKEN (printed by `lockwell setup --print-credentials`)";

// What take_environment_credentials found. taken makes later calls do nothing, and either optional
// alone is enough to select the environment kind.
struct EnvironmentPair {
  bool taken = false;
  std::optional<core::SecretString> identity;
  std::optional<core::SecretString> token;
};

std::mutex store_mutex;
EnvironmentPair environment;                   // guarded by store_mutex
std::unique_ptr<core::SecretStore> installed;  // guarded by store_mutex
std::optional<KeyStoreKind> installed_kind;    // guarded by store_mutex; nullopt for a test store

// Takes the variable's value and wipes the copy the environment held.
std::optional<core::SecretString> take_variable(std::string_view name) {
  // getenv and unsetenv need a null-terminated name, so the view is copied into a string first.
  const std::string key(name);
  char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // The trimmed copy is made before the environment's own bytes are wiped, and unsetenv then drops
  // the variable so that child processes do not inherit it.
  core::SecretString text(core::trim(value));
  core::wipe(value, std::strlen(value));
  ::unsetenv(key.c_str());
  return text;
}

bool folder_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any environment variable wins, even over an existing key folder, and the keyring is chosen when
// neither applies. This reads environment without locking, so its caller holds store_mutex.
KeyStoreKind select_kind() {
  if (environment.identity || environment.token) return KeyStoreKind::kEnvironment;
  if (folder_exists(key_file_folder())) return KeyStoreKind::kFile;
  return KeyStoreKind::kKeyring;
}

std::unique_ptr<core::SecretStore> make_store(KeyStoreKind kind) {
  switch (kind) {
    case KeyStoreKind::kEnvironment: {
      // The store gets its own copies, so environment keeps the values for key_store_problem and
      // environment_public_key.
      auto copy = [](const std::optional<core::SecretString>& s) {
        return s ? std::optional<core::SecretString>(std::in_place, s->view()) : std::nullopt;
      };
      return std::make_unique<core::EnvSecretStore>(copy(environment.identity),
                                                    copy(environment.token));
    }
    case KeyStoreKind::kFile:
      return std::make_unique<core::FileSecretStore>(key_file_folder());
    case KeyStoreKind::kKeyring:
      // kKeyring falls out of the switch, so the function returns a keyring store for any value
      // the cases do not match.
      break;
  }
  return std::make_unique<core::LibsecretStore>();
}

// The store, made on first use. Requires store_mutex.
core::SecretStore& store_locked() {
  // Both fields are set together here. A test store sets installed but leaves the kind empty, so
  // it is never replaced here.
  if (!installed) {
    installed_kind = select_kind();
    installed = make_store(*installed_kind);
  }
  return *installed;
}

std::string no_keyring(std::string_view reason) {
  return "No keyring is reachable because " + std::string(reason) + "; " +
         std::string(kHowToChoose) + ".";
}

}  // namespace

void take_environment_credentials() {
  std::lock_guard lock(store_mutex);
  // taken is set before reading, so even a call that finds neither variable turns every later call
  // into a no-op.
  if (environment.taken) return;
  environment.taken = true;
  environment.identity = take_variable(kIdentityVariable);
  environment.token = take_variable(kTokenVariable);
}

bool has_environment_credentials() {
  std::lock_guard lock(store_mutex);
  return environment.identity || environment.token;
}

std::optional<std::string> environment_public_key() {
  std::lock_guard lock(store_mutex);
  if (!environment.identity) return std::nullopt;
  // Text that does not parse gives nullopt here rather than an error; key_store_problem is the one
  // that reports it.
  auto identity = core::Identity::from_text(environment.identity->view());
  if (!identity) return std::nullopt;
  return identity->recipient().as_str();
}

std::filesystem::path key_file_folder() { return config::config_dir() / "keys"; }

KeyStoreKind key_store_kind() {
  std::lock_guard lock(store_mutex);
  (void)store_locked();
  return installed_kind.value_or(KeyStoreKind::kKeyring);
}

std::expected<void, std::string> choose_key_store(KeyStoreKind kind) {
  std::lock_guard lock(store_mutex);
  const std::filesystem::path folder = key_file_folder();
  std::error_code error;
  if (kind == KeyStoreKind::kFile) {
    // create_directories reports no error for a folder that already exists, and chmod forces mode
    // 700 either way. errno is read only when the error code is clear, that is, when chmod failed.
    std::filesystem::create_directories(folder, error);
    if (error || ::chmod(folder.c_str(), 0700) != 0) {
      return std::unexpected("Could not create " + folder.string() + ": " +
                             (error ? error.message() : std::string(std::strerror(errno))) + ".");
    }
  } else if (kind == KeyStoreKind::kKeyring) {
    // remove deletes only an empty folder. A folder that still holds items makes it fail, and the
    // choice is refused.
    if (folder_exists(folder) && !std::filesystem::remove(folder, error)) {
      return std::unexpected(
          folder.string() + " still holds keys; run `lockwell reset` before choosing the keyring.");
    }
  } else {
    return std::unexpected(
        std::string("LOCKWELL_IDENTITY and LOCKWELL_TOKEN are chosen by "
                    "setting them, not by setup."));
  }
  // Dropping the store makes the next store_locked select again from the folder's new state.
  if (installed_kind) installed.reset();  // a test store stays
  return {};
}

std::optional<std::string> key_store_problem(const core::Error& failed_read) {
  std::lock_guard lock(store_mutex);
  (void)store_locked();
  // A test store has no kind, so no advice is given for it.
  if (!installed_kind) return std::nullopt;
  switch (*installed_kind) {
    case KeyStoreKind::kEnvironment:
      if (!environment.identity) {
        return std::string(
            "LOCKWELL_TOKEN is set but LOCKWELL_IDENTITY is not; set both, or "
            "neither to use this machine's own key store.");
      }
      if (!environment.token) {
        return std::string(
            "LOCKWELL_IDENTITY is set but LOCKWELL_TOKEN is not; set both, or "
            "neither to use this machine's own key store.");
      }
      if (!core::Identity::from_text(environment.identity->view())) {
        return std::string("LOCKWELL_IDENTITY does not hold an age identity (AGE-SECRET-KEY-1…).");
      }
      return std::nullopt;
    case KeyStoreKind::kKeyring:
      // Only a reason from the Secret Service check gives a sentence here. A reachable keyring
      // leaves the failed read to the caller's own text.
      if (auto reason = core::LibsecretStore::unreachable_reason()) return no_keyring(*reason);
      return std::nullopt;
    case KeyStoreKind::kFile: {
      // A missing item is the callers' own sentence; a refused file says why and how to mend it.
      const std::string detail = failed_read.detail();
      if (detail.empty() || detail == core::status_description(core::kStatusItemNotFound)) {
        return std::nullopt;
      }
      return detail + ".";
    }
  }
  // Reached only for a kind value that matches none of the three cases.
  return std::nullopt;
}

std::expected<void, std::string> check_key_store_can_hold_items() {
  // A unique_lock, so the lock can be released once the store has been used, before the failure
  // sentence is built.
  std::unique_lock lock(store_mutex);
  core::SecretStore& store = store_locked();
  // Copied while the lock is held, because the branches below read it after unlock.
  const std::optional<KeyStoreKind> kind = installed_kind;
  if (kind == KeyStoreKind::kEnvironment) {
    return std::unexpected(std::string(
        "Setup makes a new key and cannot keep it while LOCKWELL_IDENTITY or LOCKWELL_TOKEN is "
        "set; unset them to set up this machine."));
  }
  // A random account name makes it unlikely that two probes, or a leftover probe item, share one
  // item.
  const std::string account = "probe-" + std::to_string(std::random_device{}());
  static constexpr std::uint8_t kProbe[] = {'p', 'r', 'o', 'b', 'e'};
  auto added = store.add("dev.lockwell.probe", account, kProbe);
  if (added) {
    (void)store.remove("dev.lockwell.probe", account);
    return {};
  }
  lock.unlock();
  if (kind == KeyStoreKind::kKeyring) {
    if (auto reason = core::LibsecretStore::unreachable_reason()) {
      return std::unexpected(no_keyring(*reason));
    }
    return std::unexpected("The keyring cannot keep Lockwell's key (" + added.error().detail() +
                           "); " + std::string(kHowToChoose) + ".");
  }
  if (kind == KeyStoreKind::kFile) {
    return std::unexpected("Cannot keep keys in " + key_file_folder().string() + " (" +
                           added.error().detail() + ").");
  }
  // Reached for a test store, whose kind is empty.
  return std::unexpected("The key store cannot keep Lockwell's key (" + added.error().detail() +
                         ").");
}

core::Keychain keychain() {
  std::lock_guard lock(store_mutex);
  // The lock guards only the selection of the store; the Keychain keeps referring to the store
  // made here.
  return core::Keychain(store_locked());
}

std::unique_ptr<core::SecretStore> install_secret_store(std::unique_ptr<core::SecretStore> store) {
  std::lock_guard lock(store_mutex);
  // Clearing the kind marks the store as a test store, which choose_key_store keeps and
  // key_store_problem gives no advice for.
  installed_kind = std::nullopt;
  std::swap(installed, store);
  return store;
}

}  // namespace lockwell::commands
