#include "relay/admin/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace lockwell::relay_server {
namespace {

// The deleter lets each Db close its own handle on every return path below, even when opening
// failed.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

[[nodiscard]] std::expected<Db, std::string> open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle is wrapped before rc is checked because SQLite may return one even when opening
  // fails; it supplies the error text and must still be closed.
  Db db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected("cannot open " + path + ": " +
                           (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // While the database is locked, calls wait up to ten seconds instead of failing at once.
  sqlite3_busy_timeout(db.get(), 10'000);
  return db;
}

}  // namespace

std::expected<BackupReport, std::string> backup_sqlite(const std::string& source,
                                                       const std::string& destination) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return std::unexpected("no database at " + source);
  const fs::path target = fs::absolute(destination, ec);
  if (fs::is_directory(target, ec)) {
    return std::unexpected(destination + " is a folder; give the backup file's path");
  }
  const fs::path partial = target.string() + ".partial";
  // A ".partial" file left by an earlier run is removed first, so the copy starts from an empty
  // file.
  fs::remove(partial, ec);

  auto from = open(source, SQLITE_OPEN_READONLY);
  if (!from) return std::unexpected(from.error());
  BackupReport report;
  {
    // Created private before SQLite writes a byte into it.
    const mode_t old_mask = ::umask(077);
    auto to = open(partial.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ::umask(old_mask);
    if (!to) return std::unexpected(to.error());
    sqlite3_backup* backup = sqlite3_backup_init(to->get(), "main", from->get(), "main");
    if (backup == nullptr) {
      const std::string why = sqlite3_errmsg(to->get());
      fs::remove(partial, ec);
      return std::unexpected("cannot start the backup: " + why);
    }
    // All pages in one step: one read transaction, hence one snapshot of the source.
    int rc = SQLITE_OK;
    // SQLITE_BUSY or SQLITE_LOCKED is retried up to 100 times, 100 ms apart, about ten more
    // seconds; any other result ends the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
      rc = sqlite3_backup_step(backup, -1);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      sqlite3_sleep(100);
    }
    // The page count is read before sqlite3_backup_finish frees the backup object.
    report.pages = sqlite3_backup_pagecount(backup);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      fs::remove(partial, ec);
      return std::unexpected(std::string("the backup failed: ") + sqlite3_errstr(rc));
    }
    sqlite3_stmt* check = nullptr;
    // The copy passes only if the first row of quick_check is exactly "ok"; a failed prepare or
    // step, or a null value, fails it too.
    bool ok =
        sqlite3_prepare_v2(to->get(), "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW && sqlite3_column_text(check, 0) != nullptr &&
        std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    sqlite3_finalize(check);
    if (!ok) {
      fs::remove(partial, ec);
      return std::unexpected("the copy failed its integrity check; nothing was replaced");
    }
  }
  // The copy was closed when the block above ended; it sits in the destination's own folder, so
  // the rename replaces any file there.
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    return std::unexpected("cannot move the backup into place: " + ec.message());
  }
  return report;
}

}  // namespace lockwell::relay_server
