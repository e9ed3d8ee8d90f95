// PostgreSQL implementation of Transaction: beginning and ending one, and the helpers its
// statements share.

#include "relay/storage/postgres/pg_transaction.h"

#include "relay/storage/postgres/pg_schema.h"

namespace lockwell::relay_server::pg {

PgTransaction::~PgTransaction() {
  if (open_ && !db_->finish("ROLLBACK", !read_only_)) db_.reset();  // state unknown: close it
  // The server drops a session's advisory locks with the session: a connection that cannot
  // release the lock is closed.
  if (holds_write_lock_ && db_ && !db_->exec(kReleaseWriteLock)) db_.reset();
  give_back_(std::move(db_));
}

StorageResult<void> PgTransaction::commit() {
  if (!open_) return {};  // ended with its last read
  // A failed COMMIT ends the transaction too (PostgreSQL rolls it back).
  open_ = false;
  // A read-only transaction has nothing to make durable and its answer is already read: its
  // COMMIT only ends the snapshot, so the request does not wait for it.
  if (read_only_) {
    if (!db_->finish("COMMIT", false)) db_.reset();
    return {};
  }
  return db_->finish("COMMIT", true);
}

StorageResult<void> PgTransaction::run(const char* sql, std::initializer_list<Param> params) {
  auto rows = db_->run(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

StorageResult<bool> PgTransaction::exists(const char* sql, std::initializer_list<Param> params) {
  auto rows = db_->run(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return rows->size() > 0;
}

StorageResult<bool> PgTransaction::changed(const char* sql, std::initializer_list<Param> params) {
  auto rows = db_->run(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return rows->affected() > 0;
}

StorageResult<std::int64_t> PgTransaction::single(const char* sql,
                                                  std::initializer_list<Param> params) {
  auto rows = db_->run(sql, params);
  if (!rows) return std::unexpected(rows.error());
  return rows->integer(0, 0);
}

std::unique_ptr<Transaction> make_transaction(std::unique_ptr<Connection> connection,
                                              bool read_only, bool holds_write_lock,
                                              GiveBack give_back) {
  return std::make_unique<PgTransaction>(std::move(connection), read_only, holds_write_lock,
                                         std::move(give_back));
}

}  // namespace lockwell::relay_server::pg
