/*
 * Wraps one libpq connection for the relay's storage. Param turns values into libpq's text format
 * and Rows reads them back out of an owned PGresult. Connection prepares each SQL constant once
 * and runs it, either alone or in a pipeline that also carries a deferred BEGIN and an optional
 * end statement. finish(..., false) leaves an answer unread; settle() drains it before any later
 * use. failed_ and error_of turn libpq and SQLSTATE failures into StorageError kinds.
 */
#include "relay/storage/postgres/pg_db.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace lockwell::relay_server::pg {
namespace {

// Lowercase digits, indexed by nibble, used by Param::bytes.
constexpr char kHex[] = "0123456789abcdef";

// Answers -1 for anything that is not a hex digit; Rows::bytes treats that as a malformed value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What kind of failure an SQLSTATE is, as the rules and the retry loop see it.
StorageError::Kind kind_of(std::string_view state) {
  // Serialization failure and deadlock are conflicts; class 23 is every integrity constraint
  // violation.
  if (state == "40001" || state == "40P01") return StorageError::Kind::kConflict;
  if (state.starts_with("23")) return StorageError::Kind::kConstraint;
  // Connection exceptions, server shutting down or not yet accepting connections.
  if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03") {
    return StorageError::Kind::kUnavailable;
  }
  // Lock not available, query cancelled (for example by statement_timeout) and too many
  // connections.
  if (state == "55P03" || state == "57014" || state == "53300") return StorageError::Kind::kBusy;
  return StorageError::Kind::kOther;
}

}  // namespace

// For example, bytes {0xAB, 0x01} give the six characters "\xab01": two for the prefix and two per
// byte, high nibble first.
Param Param::bytes(std::span<const std::uint8_t> bytes) {
  std::string text(2 + bytes.size() * 2, '\0');
  text[0] = '\\';
  text[1] = 'x';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 + 2 * i] = kHex[bytes[i] >> 4];
    text[3 + 2 * i] = kHex[bytes[i] & 0xf];
  }
  return Param(std::string_view(text));
}

// Uses PQgetlength rather than the terminating NUL to size the copy.
std::string Rows::text(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  return std::string(value, static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::string_view Rows::text_view(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  return {value, static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::int64_t Rows::integer(int row, int column) const {
  // strtoll stops at the first non-digit, so a NULL, which libpq returns as an empty string, reads
  // as 0.
  return std::strtoll(PQgetvalue(result_.get(), row, column), nullptr, 10);
}

bool Rows::boolean(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  // The server answers booleans as "t"/"f"; '1' also counts as true, the form Param::boolean
  // sends.
  return value[0] == 't' || value[0] == '1';
}

std::vector<std::uint8_t> Rows::bytes(int row, int column) const {
  const std::string text = this->text(row, column);
  std::vector<std::uint8_t> out;
  // A value without the prefix or with an odd length yields an empty vector, as does a bare "\x".
  // For example, "\xab01" has length 6 and decodes at i = 2 and 4 to {0xab, 0x01}.
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return out;
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    // One bad digit discards the whole value rather than answering a partial one.
    if (high < 0 || low < 0) return {};
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::int64_t Rows::affected() const {
  // PQcmdTuples gives an empty string for commands without a count, which reads as 0.
  return std::strtoll(PQcmdTuples(result_.get()), nullptr, 10);
}

StorageResult<std::unique_ptr<Connection>> Connection::open(const char* url,
                                                            const char* application_name) {
  // Keywords later in the list win, so a connect_timeout in the URL overrides this one.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", application_name, url, nullptr};
  // With expand_dbname set, the dbname value is parsed as a full connection URI or string.
  PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (conn == nullptr) {
    return std::unexpected(StorageError{StorageError::Kind::kUnavailable, "out of memory"});
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    // libpq's message names the server and the user, never the password.
    std::string message = PQerrorMessage(conn);
    // libpq's message ends with a newline, which would otherwise land inside the detail text.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    PQfinish(conn);
    return std::unexpected(
        StorageError{StorageError::Kind::kUnavailable, "cannot connect to PostgreSQL: " + message});
  }
  // From here on the destructor's PQfinish owns conn.
  auto connection = std::unique_ptr<Connection>(new Connection(conn));
  // Notices (for example "relation already exists, skipping") are not the relay's business.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return connection;
}

Connection::~Connection() { PQfinish(conn_); }

StorageError Connection::error_of(const PGresult* result) const {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // Only the primary message: the DETAIL line can quote row values (an email address).
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  StorageError error;
  if (state == nullptr) {
    // No SQLSTATE: libpq itself failed, typically because the connection is gone.
    error.kind = broken() ? StorageError::Kind::kUnavailable : StorageError::Kind::kOther;
    std::string message = PQerrorMessage(conn_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    error.detail = "PostgreSQL: " + message;
    return error;
  }
  // A broken connection outranks the SQLSTATE, so the caller does not retry on it.
  error.kind = broken() ? StorageError::Kind::kUnavailable : kind_of(state);
  error.detail = std::string("PostgreSQL ") + state + ": " + (primary != nullptr ? primary : "");
  return error;
}

StorageResult<const std::string*> Connection::statement(const char* sql, int params) {
  // Keyed by pointer, not text: sql must be a constant that keeps its address.
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    // Names run "s0", "s1", ... by map size. A failed prepare adds no entry, so the next prepare
    // reuses its number.
    std::string name = std::to_string(prepared_.size());
    name.insert(name.begin(), 's');
    std::unique_ptr<PGresult, ResultDeleter> prepared(
        PQprepare(conn_, name.c_str(), sql, params, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
      return std::unexpected(error_of(prepared.get()));
    }
    found = prepared_.emplace(sql, name).first;
  }
  return &found->second;
}

StorageResult<Rows> Connection::run(const char* sql, std::span<const Param> params) {
  // A pending BEGIN must travel with this statement, so both go as one pipeline and the result is
  // captured through whole.
  if (pending_begin_ != nullptr) {
    std::optional<Rows> rows;
    const Step step{sql, params, {}, &rows};
    if (auto done = pipeline({&step, 1}, nullptr); !done) return std::unexpected(done.error());
    // pipeline() succeeds only if every whole was filled, so rows holds a value here.
    return std::move(*rows);
  }
  // Drains a finish(..., false) answer first, or PQexecPrepared would read it as this statement's
  // result.
  settle();
  auto name = statement(sql, static_cast<int>(params.size()));
  if (!name) return std::unexpected(name.error());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.text().c_str());
  PGresult* result = PQexecPrepared(conn_, (*name)->c_str(), static_cast<int>(values.size()),
                                    values.data(), nullptr, nullptr, /*resultFormat=*/0);
  // Owning the result at once frees it on the error path too.
  Rows rows(result);
  const auto status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(error_of(result));
  }
  return rows;
}

StorageResult<void> Connection::each_row(const char* sql, std::initializer_list<Param> params,
                                         const std::function<void(const Rows&, int)>& row) {
  // No whole is set, so pipeline() reads this step in single-row mode.
  const Step step{sql, std::span<const Param>(params.begin(), params.size()), row};
  return pipeline({&step, 1}, nullptr);
}

StorageResult<void> Connection::pipeline(std::span<const Step> steps, const char* end) {
  settle();
  // Statements are prepared on first use, each in a round trip of its own, before the pipeline.
  std::vector<const std::string*> names;
  std::vector<std::vector<const char*>> values(steps.size());
  names.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto name = statement(steps[i].sql, static_cast<int>(steps[i].params.size()));
    if (!name) return std::unexpected(name.error());
    names.push_back(*name);
    for (const Param& p : steps[i].params) values[i].push_back(p.text().c_str());
  }
  // Past this point the pending BEGIN is consumed even if sending fails; failed_ then marks the
  // connection.
  const char* begin = std::exchange(pending_begin_, nullptr);
  // Each send runs only while every earlier one succeeded.
  bool sent = PQenterPipelineMode(conn_) == 1;
  if (sent && begin != nullptr) {
    sent = PQsendQueryParams(conn_, begin, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  }
  for (std::size_t i = 0; sent && i < steps.size(); ++i) {
    sent = PQsendQueryPrepared(conn_, names[i]->c_str(), static_cast<int>(values[i].size()),
                               values[i].data(), nullptr, nullptr, /*resultFormat=*/0) == 1;
  }
  if (sent && end != nullptr) {
    sent = PQsendQueryParams(conn_, end, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  }
  sent = sent && PQpipelineSync(conn_) == 1;

  // The answers in order: each statement's results followed by a null, then the sync point.
  // After a failure the statements up to the sync answer PGRES_PIPELINE_ABORTED.
  const std::size_t first_step = begin != nullptr ? 1 : 0;
  // For example, BEGIN, two steps and COMMIT give 4 statements; the loop reads queries 0 to 4, the
  // last being the sync point.
  const std::size_t statements = first_step + steps.size() + (end != nullptr ? 1 : 0);
  std::optional<StorageError> failure;
  bool synced = false;
  for (std::size_t query = 0; sent && !synced && query <= statements; ++query) {
    const Step* step = query >= first_step && query - first_step < steps.size()
                           ? &steps[query - first_step]
                           : nullptr;
    // Without single-row mode a step's rows arrive all at once, which they still may.
    if (step != nullptr && step->whole == nullptr) PQsetSingleRowMode(conn_);
    while (PGresult* result = PQgetResult(conn_)) {
      Rows rows(result);
      const auto status = PQresultStatus(result);
      if (status == PGRES_PIPELINE_SYNC) {
        synced = true;
        break;
      }
      const bool answered =
          status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
      if (!answered) {
        // Only the first error is kept; the aborted results after it add nothing.
        if (!failure) failure = error_of(result);
      } else if (step != nullptr && !failure) {
        if (step->whole != nullptr) {
          *step->whole = std::move(rows);
        } else {
          for (int i = 0; i < rows.size(); ++i) step->row(rows, i);
        }
      }
    }
    // With the connection lost no sync can arrive, so reading stops here.
    if (PQstatus(conn_) != CONNECTION_OK) break;
  }
  // Without a sync the pipeline's state is unknown, so the connection is marked broken and
  // give_back will close it.
  if (!synced || PQexitPipelineMode(conn_) != 1) failed_ = true;
  if (failure) return std::unexpected(std::move(*failure));
  if (failed_) return std::unexpected(error_of(nullptr));
  for (const Step& step : steps) {
    // A step that wanted its whole result but got none counts as a failure.
    if (step.whole != nullptr && !step.whole->has_value()) {
      return std::unexpected(error_of(nullptr));
    }
  }
  return {};
}

StorageResult<Rows> Connection::query(const std::string& sql) {
  settle();
  // PQexec runs ;-separated statements and answers the last one's result.
  PGresult* result = PQexec(conn_, sql.c_str());
  Rows rows(result);
  const auto status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(error_of(result));
  }
  return rows;
}

StorageResult<void> Connection::exec(const char* sql) {
  settle();
  std::unique_ptr<PGresult, ResultDeleter> result(PQexec(conn_, sql));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(error_of(result.get()));
  }
  return {};
}

StorageResult<void> Connection::finish(const char* sql, bool wait) {
  // BEGIN was never sent, so there is no transaction on the server to end.
  if (pending_begin_ != nullptr) {
    pending_begin_ = nullptr;
    return {};
  }
  if (wait) return exec(sql);
  settle();
  // A non-zero PQflush means the statement is not fully sent; the connection is then given up.
  if (PQsendQuery(conn_, sql) != 1 || PQflush(conn_) != 0) {
    failed_ = true;
    return std::unexpected(error_of(nullptr));
  }
  // settle() reads this answer before the next statement.
  unread_ = true;
  return {};
}

void Connection::settle() {
  if (!unread_) return;
  unread_ = false;
  while (PGresult* result = PQgetResult(conn_)) PQclear(result);
}

bool Connection::alive() {
  settle();
  if (broken()) return false;
  // A zero timeout makes this a non-blocking check.
  pollfd idle{PQsocket(conn_), POLLIN, 0};
  // Nothing is due on an idle connection: anything readable is the server going away (its
  // last error message and the end of the stream).
  return poll(&idle, 1, 0) == 0;
}

}  // namespace lockwell::relay_server::pg
