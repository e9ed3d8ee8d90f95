/*
 * Wraps the SQLite C interface for the relay's storage. Connection::open sets up a connection.
 * prepare compiles each SQL text once into a cache the connection owns and lends it out as a
 * Statement, which binds parameters, steps, reads columns and resets the shared handle when
 * destroyed. Bind failures are held until the next step reports them, and error_from turns SQLite
 * result codes into StorageError.
 */
#include "relay/storage/sqlite/sqlite_db.h"

namespace lockwell::relay_server::sqlite {

StorageError error_from(sqlite3* db, int code) {
  StorageError error;
  // Extended codes carry the primary code in the low byte. For example, SQLITE_CONSTRAINT_UNIQUE
  // is 2067, and 2067 & 0xff is 19 (SQLITE_CONSTRAINT), so it maps to kConstraint. Any other code
  // keeps the kind's default.
  const int primary = code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    error.kind = StorageError::Kind::kBusy;
  } else if (primary == SQLITE_CONSTRAINT) {
    error.kind = StorageError::Kind::kConstraint;
  }
  // errmsg describes the connection's latest failure. With no handle, only the generic text for
  // code is available.
  error.detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return error;
}

// Leaves the handle to the cache that owns it; a moved-from Statement has no handle and does
// nothing here.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  // Only the first failure is kept; later binds still run, and step reports that first failure.
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t number) {
  const int rc = sqlite3_bind_int64(stmt_, index, number);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  const int rc = sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

StorageResult<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return std::unexpected(error_from(db_, bind_error_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from(db_, rc));
}

StorageResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Statement::text(int column) const {
  // column_text is called before column_bytes, so the byte count is for the UTF-8 text just
  // produced. A NULL column gives an empty string.
  const auto* bytes = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), size);
}

std::string_view Statement::text_view(int column) const {
  const auto* bytes = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes == nullptr ? std::string_view()
                          : std::string_view(reinterpret_cast<const char*>(bytes), size);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::vector<std::uint8_t> Statement::blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes == nullptr ? std::vector<std::uint8_t>()
                          : std::vector<std::uint8_t>(bytes, bytes + size);
}

StorageResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle may exist even on failure, so its message is read before the handle is closed.
  if (rc != SQLITE_OK) {
    StorageError error = error_from(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  auto connection = std::unique_ptr<Connection>(new Connection(db));
  // Writers queue behind each other for up to 10 s before a request gives up as busy.
  sqlite3_busy_timeout(db, 10'000);
  // foreign_keys is per connection and off by default, so each pooled connection must set it for
  // the cascades to work.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
    if (auto ok = connection->exec(pragma); !ok) return std::unexpected(ok.error());
  }
  return connection;
}

Connection::~Connection() {
  cache_.clear();
  sqlite3_close_v2(db_);
}

StorageResult<Statement> Connection::prepare(const char* sql) {
  // The cache is keyed by the pointer, not the text, so equal SQL at two addresses is prepared
  // twice. Only one Statement per SQL text may be in use at once, since all of them share one
  // handle.
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
    found = cache_.emplace(sql, std::unique_ptr<sqlite3_stmt, StatementDeleter>(stmt)).first;
  }
  return Statement(db_, found->second.get());
}

StorageResult<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  // sqlite3_exec runs each semicolon-separated statement in turn, so a whole migration script can
  // go in one call.
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  StorageError error = error_from(db_, rc);
  if (message != nullptr) {
    error.detail = message;
    sqlite3_free(message);
  }
  return std::unexpected(error);
}

}  // namespace lockwell::relay_server::sqlite
