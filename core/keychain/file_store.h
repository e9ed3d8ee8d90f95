#pragma once

#include <filesystem>

#include "core/keychain/secret_store.h"

namespace lockwell::core {

// SecretStore over private files, for machines without a keyring (servers, CI runners,
// containers): one file per item in one folder, named "{service}.{account in hex}", holding the
// item's bytes. Files are created with permission bits 600 and replaced atomically (temporary
// file, flush, rename). Like ssh with a private key, a file that other users may read or write,
// that is not a regular file or that belongs to someone else is refused rather than read; the
// failure says which file and how to fix it. The folder must exist; the store never creates it.
// Blocking; any thread (each call works on its own descriptors).
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  [[nodiscard]] SecretStoreResult<void> add(std::string_view service, std::string_view account,
                                            std::span<const std::uint8_t> data) override;
  [[nodiscard]] SecretStoreResult<void> update(std::string_view service, std::string_view account,
                                               std::span<const std::uint8_t> data) override;
  [[nodiscard]] SecretStoreResult<SecretBytes> read(std::string_view service,
                                                    std::string_view account) override;
  [[nodiscard]] SecretStoreResult<void> remove(std::string_view service,
                                               std::string_view account) override;

  // The file that holds the item of service and account.
  [[nodiscard]] std::filesystem::path path_of(std::string_view service,
                                              std::string_view account) const;

 private:
  [[nodiscard]] SecretStoreResult<void> write(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> data);
  std::filesystem::path folder_;
};

}  // namespace lockwell::core
