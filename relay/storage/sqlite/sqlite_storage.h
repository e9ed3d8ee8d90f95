#pragma once

#include <memory>
#include <string>

#include "relay/storage/storage.h"

namespace lockwell::relay_server::sqlite {

// Opens or creates the SQLite database at path and brings its schema up to date.
[[nodiscard]] StorageResult<std::unique_ptr<Storage>> open_sqlite(const std::string& path);

}  // namespace lockwell::relay_server::sqlite
