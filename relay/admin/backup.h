#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace lockwell::relay_server {

struct BackupReport {
  std::int64_t pages = 0;  // database pages copied
};

// Copies the SQLite database at `source` (a file path) to `destination` while relays may be
// serving from it: SQLite's online backup in one step, which reads one snapshot (WAL lets
// writers go on meanwhile), so the copy is consistent. The copy is written next to the
// destination under a temporary name, checked (PRAGMA quick_check), made private to the user
// (0600: it holds emails) and renamed into place, so an existing backup is replaced only by a
// complete one. Fails with a sentence.
[[nodiscard]] std::expected<BackupReport, std::string> backup_sqlite(
    const std::string& source, const std::string& destination);

}  // namespace lockwell::relay_server
