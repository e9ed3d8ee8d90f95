#include "relay/admin/migrate_target.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace lockwell::relay_server {
namespace {

using Result = std::unique_ptr<PGresult, pg::ResultDeleter>;

// How much of a long field is escaped before the buffer is checked: bounds what one field
// adds to the buffer beyond a piece.
constexpr std::size_t kFieldSlice = 64 * 1024;

}  // namespace

void append_copy_text(std::string& out, std::string_view value) {
  // COPY's text format: the delimiter (tab), newline, carriage return and backslash itself
  // must be escaped; everything else, non-ASCII included, passes as is.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char escaped = 0;
    switch (value[i]) {
      case '\\':
        escaped = '\\';
        break;
      case '\t':
        escaped = 't';
        break;
      case '\n':
        escaped = 'n';
        break;
      case '\r':
        escaped = 'r';
        break;
      default:
        continue;
    }
    out.append(value.substr(plain, i - plain));
    out.push_back('\\');
    out.push_back(escaped);
    plain = i + 1;
  }
  out.append(value.substr(plain));
}

std::expected<std::unique_ptr<MigrationTarget>, std::string> MigrationTarget::open(
    const std::string& url) {
  auto db = pg::Connection::open(url.c_str(), "lockwell-relay migrate");
  if (!db) return std::unexpected(db.error().detail);
  auto target = std::unique_ptr<MigrationTarget>(new MigrationTarget(std::move(*db)));
  // SQLite's text is UTF-8; PostgreSQL converts it to the database's encoding (or refuses a
  // character the database cannot hold, which fails the copy).
  if (PQsetClientEncoding(target->conn(), "UTF8") != 0) {
    return std::unexpected(target->error_of(nullptr));
  }
  return target;
}

std::expected<void, std::string> MigrationTarget::exec(const char* sql) {
  if (auto done = db_->exec(sql); !done) return std::unexpected(done.error().detail);
  return {};
}

std::expected<std::int64_t, std::string> MigrationTarget::each_row(
    const std::string& sql, std::span<const std::string> params, const RowReader& row) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  if (PQsendQueryParams(conn(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, /*resultFormat=*/0) != 1 ||
      PQsetSingleRowMode(conn()) != 1) {
    return std::unexpected(error_of(nullptr));
  }
  // Every result is read, up to the null that ends the query, even after a failure: the
  // connection is then ready for the next statement.
  std::int64_t rows = 0;
  std::string error;
  std::vector<std::string_view> fields;
  for (;;) {
    Result result(PQgetResult(conn()));
    if (!result) break;
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_SINGLE_TUPLE) {
      if (!error.empty()) continue;
      fields.clear();
      for (int c = 0; c < PQnfields(result.get()); ++c) {
        fields.emplace_back(PQgetvalue(result.get(), 0, c),
                            static_cast<std::size_t>(PQgetlength(result.get(), 0, c)));
      }
      row(fields);
      ++rows;
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && error.empty()) {
      error = error_of(result.get());
    }
  }
  if (!error.empty()) return std::unexpected(error);
  if (PQstatus(conn()) != CONNECTION_OK) return std::unexpected(error_of(nullptr));
  return rows;
}

std::expected<CopyIn, std::string> CopyIn::start(MigrationTarget& target,
                                                 const std::string& copy_sql) {
  Result result(PQexec(target.conn(), copy_sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_COPY_IN)
    return std::unexpected(target.error_of(result.get()));
  CopyIn copy(target);
  copy.buffer_.reserve(kPiece + 2 * kFieldSlice + 2);
  return copy;
}

CopyIn::CopyIn(CopyIn&& other) noexcept
    : target_(std::exchange(other.target_, nullptr)),
      buffer_(std::move(other.buffer_)),
      first_field_(other.first_field_),
      error_(std::move(other.error_)) {}

CopyIn::~CopyIn() {
  if (target_ != nullptr) (void)end("abandoned by lockwell-relay migrate");
}

void CopyIn::field(std::string_view value) {
  if (!ok()) return;
  if (!first_field_) buffer_.push_back('\t');
  first_field_ = false;
  // A long value (a large ciphertext) is escaped a slice at a time, sending full pieces as
  // they fill, so that the buffer never holds much more than a piece.
  for (std::size_t at = 0; at < value.size() && ok(); at += kFieldSlice) {
    append_copy_text(buffer_, value.substr(at, kFieldSlice));
    if (buffer_.size() >= kPiece) send();
  }
}

void CopyIn::end_row() {
  if (!ok()) return;
  buffer_.push_back('\n');
  first_field_ = true;
  if (buffer_.size() >= kPiece) send();
}

void CopyIn::send() {
  if (buffer_.empty()) return;
  // Blocking mode: PQputCopyData answers 1 once the data is queued (libpq writes whenever its
  // buffer passes 8 KiB) or -1, typically because the server has already refused a row.
  if (PQputCopyData(target_->conn(), buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
    error_ = target_->error_of(nullptr);
  }
  buffer_.clear();
}

std::expected<std::int64_t, std::string> CopyIn::finish() {
  if (ok()) send();
  if (!ok()) {
    // The server's own error (a refused row) is more telling than libpq's "no COPY in
    // progress"; end() answers it when there is one.
    auto ended = end("abandoned by lockwell-relay migrate");
    return std::unexpected(!ended && !ended.error().empty() ? ended.error() : error_);
  }
  return end(nullptr);
}

std::expected<std::int64_t, std::string> CopyIn::end(const char* fail_message) {
  MigrationTarget* target = std::exchange(target_, nullptr);
  PGconn* conn = target->conn();
  std::string error;
  if (PQputCopyEnd(conn, fail_message) != 1) error = target->error_of(nullptr);
  std::int64_t rows = 0;
  std::string server_error;
  for (;;) {
    Result result(PQgetResult(conn));
    if (!result) break;
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK) {
      rows = std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
    } else if (status == PGRES_COPY_IN) {
      // Still copying after PQputCopyEnd failed: the connection is unusable; stop reading.
      break;
    } else if (server_error.empty()) {
      server_error = target->error_of(result.get());
    }
  }
  // A server error that is only the echo of our own abandoning says nothing new.
  if (!server_error.empty() &&
      (fail_message == nullptr || server_error.find(fail_message) == std::string::npos)) {
    return std::unexpected(server_error);
  }
  if (fail_message != nullptr) return std::unexpected(std::string());
  if (!error.empty()) return std::unexpected(error);
  return rows;
}

}  // namespace lockwell::relay_server
