/*
 * Keeps secret-store items in memory, keyed by service and account, with each operation holding
 * one mutex. Failures come back as StoreFailure values: add refuses an existing key with
 * kStatusDuplicateItem, while update and remove refuse a missing one with kStatusItemNotFound.
 * read counts every call, and while fail_reads holds a failure, read returns that failure in place
 * of the item; calling fail_reads with nullopt restores normal reads.
 */
#include "tests/support/memory_secret_store.h"

namespace lockwell::testing {
namespace {

core::StoreFailure failure(int status) {
  return core::StoreFailure{status, core::status_description(status)};
}

}  // namespace

core::SecretStoreResult<void> MemorySecretStore::add(std::string_view service,
                                                     std::string_view account,
                                                     std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  Key key{std::string(service), std::string(account)};
  // Adding a key twice fails and leaves the first value as it was.
  if (items_.contains(key)) return std::unexpected(failure(core::kStatusDuplicateItem));
  items_.emplace(std::move(key), core::SecretBytes(data));
  return {};
}

core::SecretStoreResult<void> MemorySecretStore::update(std::string_view service,
                                                        std::string_view account,
                                                        std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key{std::string(service), std::string(account)});
  if (it == items_.end()) return std::unexpected(failure(core::kStatusItemNotFound));
  // The whole stored value is replaced; the item must already exist.
  it->second = core::SecretBytes(data);
  return {};
}

core::SecretStoreResult<core::SecretBytes> MemorySecretStore::read(std::string_view service,
                                                                   std::string_view account) {
  // The counter goes up before any check, so failed and injected-failure reads are counted too.
  ++reads_;
  std::lock_guard lock(mutex_);
  // An injected failure takes precedence even over an item that does not exist.
  if (read_failure_) return std::unexpected(*read_failure_);
  auto it = items_.find(Key{std::string(service), std::string(account)});
  if (it == items_.end()) return std::unexpected(failure(core::kStatusItemNotFound));
  // The caller gets a new SecretBytes built from the stored bytes, not the stored object itself.
  return core::SecretBytes(it->second.span());
}

core::SecretStoreResult<void> MemorySecretStore::remove(std::string_view service,
                                                        std::string_view account) {
  std::lock_guard lock(mutex_);
  if (items_.erase(Key{std::string(service), std::string(account)}) == 0) {
    return std::unexpected(failure(core::kStatusItemNotFound));
  }
  return {};
}

void MemorySecretStore::fail_reads(std::optional<core::StoreFailure> failure) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(failure);
}

}  // namespace lockwell::testing
