// PostgreSQL implementation of Storage: a bounded pool of connections; write transactions run
// SERIALIZABLE, read transactions REPEATABLE READ READ ONLY (a snapshot that never aborts).

#include "relay/storage/postgres/pg_storage.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/secret.h"
#include "relay/storage/postgres/pg_db.h"
#include "relay/storage/postgres/pg_schema.h"
#include "relay/storage/postgres/pg_transaction.h"

namespace lockwell::relay_server::pg {
namespace {

static_assert(kMigrations.back().version == kSchemaVersion);

const char* begin_statement(TxMode mode) {
  switch (mode) {
    case TxMode::kRead:
      return "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
    case TxMode::kProjectWrite:
      // First-updater-wins on the project's row: see TxMode.
      return "BEGIN ISOLATION LEVEL REPEATABLE READ";
    case TxMode::kWrite:
      break;
  }
  return "BEGIN ISOLATION LEVEL SERIALIZABLE";
}

class PgStorage final : public Storage {
 public:
  PgStorage(std::string_view url, const StorageOptions& options)
      : url_(url),
        pool_size_(options.pool_size < 1 ? 1 : options.pool_size),
        wait_(options.connection_wait_ms) {}

  [[nodiscard]] StorageResult<std::unique_ptr<Transaction>> begin(TxMode mode) override {
    const bool read_only = mode == TxMode::kRead;
    // Idle connections may have died with a server restart since they were last used. The
    // first one found dead takes every idle one with it (they are of the same age), and the
    // transaction begins on a fresh connection instead.
    for (;;) {
      auto [connection, reused] = take();
      if (!connection) return std::unexpected(connection.error());
      if (reused && !(*connection)->alive()) {
        give_back(nullptr);  // closes it
        close_idle();
        continue;
      }
      // Serializable writes take turns, across every relay on the database (see TxMode). The
      // lock is taken before the transaction begins, so its snapshot follows the previous
      // writer's commit.
      const bool serialized = mode == TxMode::kWrite;
      if (serialized) {
        if (auto locked = (*connection)->exec(kTakeWriteLock); !locked) {
          give_back(nullptr);
          return std::unexpected(locked.error());
        }
      }
      // BEGIN goes with the transaction's first statement: one round trip less.
      (*connection)->begin_with_next(begin_statement(mode));
      return make_transaction(std::move(*connection), read_only, serialized,
                              [this](std::unique_ptr<Connection> c) { give_back(std::move(c)); });
    }
  }

  [[nodiscard]] StorageResult<void> migrate() {
    auto [taken, reused] = take();
    if (!taken) return std::unexpected(taken.error());
    std::unique_ptr<Connection> db = std::move(*taken);
    auto fail = [&](StorageError error) -> StorageResult<void> {
      (void)db->exec("ROLLBACK");
      give_back(nullptr);
      return std::unexpected(std::move(error));
    };
    if (auto ok = db->exec("BEGIN"); !ok) return fail(ok.error());
    if (auto ok = db->run("SELECT pg_advisory_xact_lock($1)", {std::int64_t{kMigrationLock}});
        !ok) {
      return fail(ok.error());
    }
    if (auto ok = db->exec(kCreateVersionTable); !ok) return fail(ok.error());
    auto current_rows = db->run("SELECT coalesce(max(version), 0) FROM lockwell_schema");
    if (!current_rows) return fail(current_rows.error());
    const std::int64_t current = current_rows->integer(0, 0);
    if (current > kSchemaVersion) {
      return fail(
          {StorageError::Kind::kOther,
           "the database was written by a newer relay (schema " + std::to_string(current) + ")"});
    }
    for (const Migration& migration : kMigrations) {
      if (migration.version <= current) continue;
      if (auto ok = db->exec(migration.sql); !ok) return fail(ok.error());
      if (auto ok = db->run("INSERT INTO lockwell_schema (version) VALUES ($1)",
                            {std::int64_t{migration.version}});
          !ok) {
        return fail(ok.error());
      }
    }
    if (auto ok = db->exec("COMMIT"); !ok) {
      give_back(nullptr);
      return std::unexpected(ok.error());
    }
    give_back(std::move(db));
    return {};
  }

 private:
  struct Taken {
    StorageResult<std::unique_ptr<Connection>> connection;
    bool reused;
  };

  // An idle connection, else a new one while the pool has room, else waits for one.
  Taken take() {
    std::unique_lock lock(mutex_);
    const bool free =
        freed_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < pool_size_; });
    if (!free) {
      return {std::unexpected(StorageError{StorageError::Kind::kBusy,
                                           "no database connection came free in time"}),
              false};
    }
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(connection), true};
    }
    ++open_;
    lock.unlock();
    auto connection = Connection::open(url_.c_str());
    if (!connection) {
      lock.lock();
      --open_;
      freed_.notify_one();
    }
    return {std::move(connection), false};
  }

  void close_idle() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
      std::lock_guard lock(mutex_);
      closing.swap(idle_);
      open_ -= static_cast<int>(closing.size());
    }
    freed_.notify_all();
  }

  // A null or broken connection is closed and frees its slot.
  void give_back(std::unique_ptr<Connection> connection) {
    if (connection && connection->broken()) connection.reset();
    std::lock_guard lock(mutex_);
    if (connection) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
    freed_.notify_one();
  }

  const core::SecretString url_;  // may hold a password: never logged
  const int pool_size_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
  int open_ = 0;                                   // connections open or being opened; mutex_
};

}  // namespace

StorageResult<std::unique_ptr<Storage>> open_postgres(std::string_view url,
                                                      const StorageOptions& options) {
  auto storage = std::make_unique<PgStorage>(url, options);
  if (auto ok = storage->migrate(); !ok) return std::unexpected(ok.error());
  return storage;
}

}  // namespace lockwell::relay_server::pg
