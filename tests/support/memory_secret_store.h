#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/keychain/secret_store.h"

namespace lockwell::testing {

// An in-memory SecretStore for unit tests, with the status codes of the real one. Counts
// reads, and can be told to fail every read. Thread-safe.
class MemorySecretStore final : public core::SecretStore {
 public:
  [[nodiscard]] core::SecretStoreResult<void> add(std::string_view service,
                                                  std::string_view account,
                                                  std::span<const std::uint8_t> data) override;
  [[nodiscard]] core::SecretStoreResult<void> update(std::string_view service,
                                                     std::string_view account,
                                                     std::span<const std::uint8_t> data) override;
  [[nodiscard]] core::SecretStoreResult<core::SecretBytes> read(std::string_view service,
                                                                std::string_view account) override;
  [[nodiscard]] core::SecretStoreResult<void> remove(std::string_view service,
                                                     std::string_view account) override;

  // Calls of read() so far, successful or not.
  int reads() const { return reads_.load(); }
  // While set, read() fails with this failure.
  void fail_reads(std::optional<core::StoreFailure> failure);

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, core::SecretBytes> items_;          // guarded by mutex_
  std::optional<core::StoreFailure> read_failure_;  // guarded by mutex_
  std::atomic<int> reads_ = 0;
};

}  // namespace lockwell::testing
