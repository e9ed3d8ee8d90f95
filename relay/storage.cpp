#include "relay/storage.h"

#include "relay/sqlite_storage.h"

namespace lockwell::relay_server {

StoreResult<std::unique_ptr<Storage>> open_storage(std::string_view url) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.starts_with(kSqlite)) {
    std::string_view path = url.substr(kSqlite.size());
    // Accept the URL form sqlite:///abs/path as well as sqlite:/abs/path.
    if (path.starts_with("//")) path.remove_prefix(2);
    if (path.empty()) {
      return std::unexpected(StorageError{StorageError::Kind::kOther, "sqlite: needs a path"});
    }
    return sqlite::open_sqlite(std::string(path));
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return std::unexpected(StorageError{StorageError::Kind::kOther,
                                        "PostgreSQL storage is not available in this build yet"});
  }
  return std::unexpected(StorageError{StorageError::Kind::kOther,
                                      "unknown database URL (expected sqlite:PATH)"});
}

}  // namespace lockwell::relay_server
