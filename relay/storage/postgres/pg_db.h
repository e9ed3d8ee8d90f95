#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "relay/storage/storage.h"

namespace lockwell::relay_server::pg {

// RAII over libpq. Every statement with outside data is a prepared statement with parameters;
// no caller text ever becomes part of SQL. Parameters and results travel in the text format:
// integers as decimal, booleans as "1"/"0" (read back as "t"/"f"), bytea as "\x" + hex.

// One statement parameter in the text format.
class Param {
 public:
  Param(std::string_view text) : text_(text) {}                  // NOLINT: implicit by design
  Param(const std::string& text) : text_(text) {}                // NOLINT
  Param(const char* text) : text_(text) {}                       // NOLINT
  Param(std::int64_t number) : text_(std::to_string(number)) {}  // NOLINT
  static Param boolean(bool value) { return Param(std::string_view(value ? "1" : "0")); }
  static Param bytes(std::span<const std::uint8_t> bytes);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// The rows of a finished statement.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result) {}
  int size() const { return PQntuples(result_.get()); }
  std::string text(int row, int column) const;
  // The value's text in the result's own memory: valid as long as these rows.
  std::string_view text_view(int row, int column) const;
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) == 1; }
  std::int64_t integer(int row, int column) const;
  bool boolean(int row, int column) const;
  std::vector<std::uint8_t> bytes(int row, int column) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  std::int64_t affected() const;

 private:
  std::unique_ptr<PGresult, ResultDeleter> result_;
};

// One server connection with its prepared statements. Used by one thread at a time.
class Connection {
 public:
  // Connects to url (a libpq connection URI) as application_name (what the server's
  // pg_stat_activity shows); a 5 s connect time-out unless the URL sets one.
  [[nodiscard]] static StorageResult<std::unique_ptr<Connection>> open(
      const char* url, const char* application_name = "lockwell-relay");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs sql (a constant of the calling code) with params, preparing it on first use.
  [[nodiscard]] StorageResult<Rows> run(const char* sql, std::initializer_list<Param> params = {}) {
    return run(sql, std::span<const Param>(params.begin(), params.size()));
  }
  [[nodiscard]] StorageResult<Rows> run(const char* sql, std::span<const Param> params);
  // Runs sql like run() but hands its rows to row(rows, index) one at a time (libpq's single-row
  // mode), so that no more than one row of the result is held at once.
  [[nodiscard]] StorageResult<void> each_row(const char* sql, std::initializer_list<Param> params,
                                             const std::function<void(const Rows&, int)>& row);
  // One statement of a pipeline: sql (a constant of the calling code) with params, its rows
  // handed to row(rows, index) one at a time as they arrive, or (with whole set) its whole
  // result kept in *whole.
  struct Step {
    const char* sql;
    std::span<const Param> params;
    std::function<void(const Rows&, int)> row;
    std::optional<Rows>* whole = nullptr;
  };
  // Sends a pending BEGIN, the steps and then end (a constant such as "COMMIT", or null) in
  // one pipeline: one round trip for all of them, and the server answers them in one go. The
  // first failure is the answer; the statements after it do not run.
  [[nodiscard]] StorageResult<void> pipeline(std::span<const Step> steps, const char* end);
  // Runs one statement without parameters and without preparing it; answers its rows.
  [[nodiscard]] StorageResult<Rows> query(const std::string& sql);
  // Runs statements without parameters (schema, BEGIN/COMMIT); several may be ;-separated.
  [[nodiscard]] StorageResult<void> exec(const char* sql);

  // Round trips are most of what a short transaction costs, so a transaction's BEGIN travels
  // with its first statement: begin_with_next(sql) keeps it (a constant), and the next run(),
  // each_row() or pipeline() sends both in one pipeline and reads both answers. A failed
  // BEGIN is that statement's error.
  void begin_with_next(const char* sql) { pending_begin_ = sql; }
  // Ends a transaction begun with begin_with_next (sql: COMMIT or ROLLBACK). When no statement
  // ran, nothing reached the server and nothing is sent. With wait false the statement is sent
  // and its answer read by the next use of the connection: for a read-only transaction, whose
  // snapshot ends when the server receives it and which has nothing to make durable.
  [[nodiscard]] StorageResult<void> finish(const char* sql, bool wait);
  // Whether an idle connection can still be used, learnt without a round trip: answers still
  // due are read, and a server that has closed the connection (restart, shutdown) has left it
  // readable at end of file.
  bool alive();

  // The server closed the connection or it failed; it cannot be used again.
  bool broken() const { return failed_ || PQstatus(conn_) != CONNECTION_OK; }

  // The failure that result (or, when null, the connection) reports: its SQLSTATE as a kind,
  // and only the server's primary message (its DETAIL can quote row values).
  StorageError error_of(const PGresult* result) const;
  // The libpq connection, for work this class does not offer (a COPY). Whoever uses it
  // leaves it idle again, with every result read.
  PGconn* native() const { return conn_; }

 private:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  // The name of sql's prepared statement, preparing it on first use.
  [[nodiscard]] StorageResult<const std::string*> statement(const char* sql, int params);
  // Reads and drops the answers of statements sent with finish(..., false).
  void settle();

  PGconn* conn_;
  std::unordered_map<const char*, std::string> prepared_;  // sql constant -> statement name
  const char* pending_begin_ = nullptr;
  bool unread_ = false;  // answers of a finish(..., false) not read yet
  bool failed_ = false;  // a pipeline went wrong: the connection's state is unknown
};

// Every row of rows in order, each read by read(rows, index).
template <typename Read>
std::vector<std::invoke_result_t<Read&, const Rows&, int>> all_rows(const Rows& rows, Read read) {
  std::vector<std::invoke_result_t<Read&, const Rows&, int>> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) out.push_back(read(rows, i));
  return out;
}

// The first row read by read(rows, 0); nullopt when there is none.
template <typename Read>
std::optional<std::invoke_result_t<Read&, const Rows&, int>> first_row(const Rows& rows,
                                                                       Read read) {
  if (rows.size() == 0) return std::nullopt;
  return read(rows, 0);
}

}  // namespace lockwell::relay_server::pg
