#include "app/commands/caches.h"

#include <exception>
#include <mutex>
#include <system_error>

#include "app/commands/keychain_access.h"

namespace lockwell::commands {
namespace {

// One cache slot and its lock. A holder that leaves by an exception may have left the slot
// half-changed, so the lock is marked unusable ("poisoned") then and refuses later holders.
template <typename Entry>
class Slot {
 public:
  // Runs fn(std::optional<Entry>&) under the lock. Fails with kLockError when the lock cannot
  // be taken or is poisoned.
  template <typename Fn>
  std::expected<void, std::string> locked(Fn&& fn) {
    std::unique_lock<std::mutex> lock;
    try {
      lock = std::unique_lock(mutex_);
    } catch (const std::system_error&) {
      return std::unexpected(std::string(kLockError));
    }
    if (poisoned_) return std::unexpected(std::string(kLockError));
    PoisonOnUnwind guard{poisoned_};
    fn(entry_);
    return {};
  }

 private:
  struct PoisonOnUnwind {
    bool& poisoned;
    int exceptions = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) poisoned = true;
    }
  };

  std::mutex mutex_;
  bool poisoned_ = false;       // guarded by mutex_
  std::optional<Entry> entry_;  // guarded by mutex_
};

struct IdentityEntry {
  std::string person_id;
  core::Identity identity;
};

struct TokenEntry {
  std::string person_id;
  core::SecretString token;
};

Slot<IdentityEntry>& identity_slot() {
  static Slot<IdentityEntry> slot;
  return slot;
}

Slot<TokenEntry>& token_slot() {
  static Slot<TokenEntry> slot;
  return slot;
}

}  // namespace

namespace detail {

std::expected<void, std::string> visit_identity(
    std::string_view person_id, const std::function<void(const core::Identity&)>& use) {
  std::optional<core::Error> missing;
  auto locked = identity_slot().locked([&](std::optional<IdentityEntry>& entry) {
    if (!entry || entry->person_id != person_id) {
      auto loaded = keychain().load(person_id);
      if (!loaded) {
        missing = loaded.error();
        return;
      }
      // Destroying the previous identity wipes its key bytes.
      entry.reset();
      entry.emplace(IdentityEntry{std::string(person_id), std::move(*loaded)});
    }
    use(entry->identity);
  });
  if (!locked) return locked;
  if (missing) {
    return std::unexpected(key_store_problem(*missing).value_or(std::string(kIdentityMissing)));
  }
  return {};
}

}  // namespace detail

std::expected<core::SecretString, std::string> token_for(std::string_view person_id) {
  std::optional<core::SecretString> token;
  std::optional<core::Error> failure;
  auto locked = token_slot().locked([&](std::optional<TokenEntry>& entry) {
    if (!entry || entry->person_id != person_id) {
      auto loaded = keychain().load_token(person_id);
      if (!loaded) {
        failure = loaded.error();
        return;
      }
      entry.reset();
      entry.emplace(TokenEntry{std::string(person_id), std::move(*loaded)});
    }
    token.emplace(entry->token.view());
  });
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!token) {
    return std::unexpected((failure ? key_store_problem(*failure) : std::nullopt)
                               .value_or(std::string(kTokenMissing)));
  }
  return std::move(*token);
}

std::optional<core::SecretString> cached_token(std::string_view person_id) {
  std::optional<core::SecretString> token;
  (void)token_slot().locked([&](std::optional<TokenEntry>& entry) {
    if (entry && entry->person_id == person_id) token.emplace(entry->token.view());
  });
  return token;
}

void cache_token(std::string_view person_id, core::SecretString token) {
  (void)token_slot().locked([&](std::optional<TokenEntry>& entry) {
    entry.reset();
    entry.emplace(TokenEntry{std::string(person_id), std::move(token)});
  });
}

void clear_caches() {
  // One lock after the other, never both.
  (void)identity_slot().locked([](std::optional<IdentityEntry>& entry) { entry.reset(); });
  (void)token_slot().locked([](std::optional<TokenEntry>& entry) { entry.reset(); });
}

}  // namespace lockwell::commands
