#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/storage/storage.h"

namespace lockwell::relay_server::sqlite {

// RAII over the SQLite C handles. Statements always bind parameters; no caller text ever
// becomes part of SQL.

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// A prepared statement borrowed from a connection's cache. Resets itself and clears its
// bindings when it goes out of scope, so the cached statement is ready for the next use.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        bind_error_(other.bind_error_) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t number);
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);

  // Runs one step. true: a row is ready; false: done.
  [[nodiscard]] StorageResult<bool> step();
  // Steps until done, ignoring rows.
  [[nodiscard]] StorageResult<void> run();

  std::string text(int column) const;
  // The column's text in SQLite's own buffer: valid until the next step or reset.
  std::string_view text_view(int column) const;
  std::int64_t integer(int column) const;
  std::vector<std::uint8_t> blob(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = SQLITE_OK;
};

// One open connection with its statement cache. Used by one thread at a time.
class Connection {
 public:
  // Opens (and creates) the file, sets WAL, foreign keys and the busy time-out.
  [[nodiscard]] static StorageResult<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A cached prepared statement for sql (a constant of the calling code).
  [[nodiscard]] StorageResult<Statement> prepare(const char* sql);
  // Runs statements without parameters (schema, BEGIN/COMMIT).
  [[nodiscard]] StorageResult<void> exec(const char* sql);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, StatementDeleter>> cache_;
};

StorageError error_from(sqlite3* db, int code);

// Every row of s in order, each read by read(s).
template <typename Read>
[[nodiscard]] StorageResult<std::vector<std::invoke_result_t<Read&, const Statement&>>> all_rows(
    Statement& s, Read read) {
  std::vector<std::invoke_result_t<Read&, const Statement&>> out;
  for (;;) {
    auto more = s.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    out.push_back(read(s));
  }
}

// The first row of s read by read(s); nullopt when there is none.
template <typename Read>
[[nodiscard]] StorageResult<std::optional<std::invoke_result_t<Read&, const Statement&>>> first_row(
    Statement& s, Read read) {
  auto row = s.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return read(s);
}

// Runs sql with text parameters bound in order (?1, ?2, ...).
template <typename... Texts>
[[nodiscard]] StorageResult<void> run_with(Connection& db, const char* sql, Texts... texts) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(s.error());
  int index = 0;
  (s->bind(++index, std::string_view(texts)), ...);
  return s->run();
}

}  // namespace lockwell::relay_server::sqlite
