#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "relay/storage/postgres/pg_db.h"

namespace lockwell::relay_server {

// The migration's one connection to the target PostgreSQL database, used by one thread: a
// pg::Connection (connecting, errors, BEGIN/COMMIT) with what the migration adds to it, SQL
// built at run time read one row at a time and tables written with COPY ... FROM STDIN, so a
// copy of any size holds about one row.
// Errors are sentences with PostgreSQL's primary message only: its DETAIL line can quote a
// row's values (an email address), and a URL is never part of them (it can hold a password).
class MigrationTarget {
 public:
  // Connects to url (a libpq connection URI) with UTF-8 as the client encoding, the source's.
  [[nodiscard]] static std::expected<std::unique_ptr<MigrationTarget>, std::string> open(
      const std::string& url);
  MigrationTarget(const MigrationTarget&) = delete;
  MigrationTarget& operator=(const MigrationTarget&) = delete;

  // Runs statements without parameters (BEGIN, COMMIT).
  [[nodiscard]] std::expected<void, std::string> exec(const char* sql);

  // One row's values in PostgreSQL's text form, valid during the call only.
  using RowReader = std::function<void(std::span<const std::string_view>)>;
  // Runs sql with text parameters ($1, $2 ...) and hands row each result row as it arrives
  // (libpq's single-row mode): no more than one row is held. Answers the number of rows.
  [[nodiscard]] std::expected<std::int64_t, std::string> each_row(
      const std::string& sql, std::span<const std::string> params, const RowReader& row);

 private:
  friend class CopyIn;
  explicit MigrationTarget(std::unique_ptr<pg::Connection> db) : db_(std::move(db)) {}
  PGconn* conn() const { return db_->native(); }
  // The error of result (or of the connection when result is null) as a sentence.
  std::string error_of(const PGresult* result) const { return db_->error_of(result).detail; }

  std::unique_ptr<pg::Connection> db_;
};

// One COPY table (columns) FROM STDIN in PostgreSQL's text format (one line per row, fields
// separated by tabs, backslash escapes). Fields are given in their PostgreSQL text input form
// and escaped here, so no value can end a field, a row or the data early, or read as NULL.
// Data goes to the server in pieces of about kPiece bytes: memory stays at one piece plus
// the field being written. The first failure sticks: later calls do nothing and finish()
// answers it. Borrows the target, which must not be used otherwise until finish().
class CopyIn {
 public:
  static constexpr std::size_t kPiece = 256 * 1024;

  // Starts copy_sql ("COPY table (columns) FROM STDIN", a statement of the calling code).
  [[nodiscard]] static std::expected<CopyIn, std::string> start(MigrationTarget& target,
                                                                const std::string& copy_sql);
  CopyIn(CopyIn&& other) noexcept;
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;
  CopyIn& operator=(CopyIn&&) = delete;
  // Abandons a COPY that was not finished: the server discards it.
  ~CopyIn();

  void field(std::string_view value);
  void end_row();
  // Whether everything so far was accepted for sending (the server may still refuse it).
  bool ok() const { return error_.empty(); }
  // Sends the rest and ends the COPY. Answers the number of rows the server stored, or the
  // first failure (the server's refusal of a row included).
  [[nodiscard]] std::expected<std::int64_t, std::string> finish();

 private:
  explicit CopyIn(MigrationTarget& target) : target_(&target) {}
  void send();
  // Ends the COPY (with fail_message: abandons it) and reads the server's answer: the rows
  // stored, or the server's error, or (abandoned without one) an empty error.
  [[nodiscard]] std::expected<std::int64_t, std::string> end(const char* fail_message);

  MigrationTarget* target_;  // null once ended
  std::string buffer_;
  bool first_field_ = true;
  std::string error_;
};

// Appends value to out escaped for COPY's text format: backslash, tab, newline and carriage
// return become two-character escapes, so that "\N" stays text and never reads as NULL.
void append_copy_text(std::string& out, std::string_view value);

}  // namespace lockwell::relay_server
