#include "relay/storage.h"

#include "relay/pg_storage.h"
#include "relay/sqlite_storage.h"

namespace lockwell::relay_server {

StoreResult<std::unique_ptr<Storage>> open_storage(std::string_view url,
                                                   const StorageOptions& options) {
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
    return pg::open_postgres(url, options);
  }
  return std::unexpected(StorageError{StorageError::Kind::kOther,
                                      "unknown database URL (expected sqlite:PATH or postgresql://...)"});
}

}  // namespace lockwell::relay_server
