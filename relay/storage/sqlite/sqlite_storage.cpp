// SQLite implementation of Storage: one file, WAL journal, a small pool of connections so that
// readers on different threads never wait for each other; writers serialise on BEGIN IMMEDIATE,
// and within this process first on a mutex of their own.

#include "relay/storage/sqlite/sqlite_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "relay/storage/sqlite/sqlite_db.h"
#include "relay/storage/sqlite/sqlite_schema.h"
#include "relay/storage/sqlite/sqlite_transaction.h"

namespace lockwell::relay_server::sqlite {

static_assert(kMigrations.back().version == kSchemaVersion);

class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(std::string path) : path_(std::move(path)) {}

  [[nodiscard]] StorageResult<std::unique_ptr<Transaction>> begin(TxMode mode) override {
    // Writers of this process take turns on a mutex before SQLite's write lock: a writer
    // waiting for the lock itself sleeps in SQLite's busy handler for up to 100 ms at a time
    // whenever it finds it taken, however soon it comes free, while one waiting on the mutex
    // goes on as soon as the previous writer ends. The wait is bounded as the busy handler's.
    std::unique_lock write_turn(write_turn_, std::defer_lock);
    if (mode != TxMode::kRead && !write_turn.try_lock_for(kWriteWait)) {
      return std::unexpected(StorageError{StorageError::Kind::kBusy,
                                          "SQLite: other writes kept the database for 10 s"});
    }
    auto connection = take();
    if (!connection) return std::unexpected(connection.error());
    // IMMEDIATE takes the write lock now, so a request's checks and its writes see the same
    // state and two writers never deadlock upgrading a read lock.
    auto ok = (*connection)->exec(mode == TxMode::kRead ? "BEGIN" : "BEGIN IMMEDIATE");
    if (!ok) {
      give_back(std::move(*connection));
      return std::unexpected(ok.error());
    }
    return std::make_unique<SqliteTransaction>(*this, std::move(*connection),
                                               std::move(write_turn));
  }

  [[nodiscard]] StorageResult<void> migrate() {
    auto connection = take();
    if (!connection) return std::unexpected(connection.error());
    auto& db = **connection;
    if (auto ok = db.exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
    std::int64_t current = 0;
    {
      auto version = db.prepare("PRAGMA user_version");
      if (!version) return std::unexpected(version.error());
      auto row = version->step();
      if (!row) return std::unexpected(row.error());
      current = version->integer(0);
    }
    if (current > kSchemaVersion) {
      (void)db.exec("ROLLBACK");
      return std::unexpected(StorageError{
          StorageError::Kind::kOther,
          "the database was written by a newer relay (schema " + std::to_string(current) + ")"});
    }
    for (const Migration& migration : kMigrations) {
      if (migration.version <= current) continue;
      const std::string set_version = "PRAGMA user_version = " + std::to_string(migration.version);
      for (const char* sql : {migration.sql, set_version.c_str()}) {
        if (auto ok = db.exec(sql); !ok) {
          (void)db.exec("ROLLBACK");
          return std::unexpected(ok.error());
        }
      }
    }
    if (auto ok = db.exec("COMMIT"); !ok) return std::unexpected(ok.error());
    give_back(std::move(*connection));
    return {};
  }

  void give_back(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;
  static constexpr std::chrono::seconds kWriteWait{10};  // as the connections' busy timeout

  [[nodiscard]] StorageResult<std::unique_ptr<Connection>> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
      }
    }
    return Connection::open(path_);
  }

  const std::string path_;  // set once at construction
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  std::timed_mutex write_turn_;
};

SqliteTransaction::~SqliteTransaction() {
  if (open_ && !db_->exec("ROLLBACK")) {
    // A connection whose transaction state is unknown is not reused.
    return;
  }
  owner_.give_back(std::move(db_));
}

StorageResult<void> SqliteTransaction::commit() {
  auto ok = db_->exec("COMMIT");
  if (ok) {
    open_ = false;
    if (write_turn_.owns_lock()) write_turn_.unlock();
  }
  return ok;
}

StorageResult<std::unique_ptr<Storage>> open_sqlite(const std::string& path) {
  // Create the file private to this user before SQLite opens it; the WAL and shared-memory
  // files inherit its mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(StorageError{StorageError::Kind::kOther,
                                        "cannot open " + path + ": " + std::strerror(errno)});
  }
  ::close(fd);
  auto storage = std::make_unique<SqliteStorage>(path);
  if (auto ok = storage->migrate(); !ok) return std::unexpected(ok.error());
  return storage;
}

}  // namespace lockwell::relay_server::sqlite
