#include "relay/admin/migrate.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>

#include "relay/admin/migrate_target.h"
#include "relay/storage/sqlite/sqlite_db.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server {
namespace {

enum class Kind { kText, kInteger, kBoolean, kBytes };

// The tables in an order that satisfies every reference, each with the order its rows are
// read in on either side. Membership tables go in insertion order (SQLite's rowid,
// PostgreSQL's seq), so the copy keeps the joining order the relay lists.
struct TableOrder {
  const char* name;
  const char* sqlite_order;
  const char* pg_order;
};
constexpr TableOrder kTableOrder[] = {
    {"people", "id", "id"},
    {"tokens", "hash", "hash"},
    {"teams", "id", "id"},
    {"team_members", "rowid", "seq"},
    {"invitations", "team_id, email_key", "team_id, email_key"},
    {"projects", "id", "id"},
    {"project_members", "rowid", "seq"},
    {"project_values", "project_id, name", "project_id, name"},
};

// One table as the copy handles it. The columns are the target's (all but generated ones, in
// their order), which must be exactly the source's: both databases are at the same schema
// version, so a column a later version adds is copied without this file changing.
struct Table {
  std::string name;
  std::vector<Kind> columns;
  std::string sqlite_select;
  std::string pg_select;  // booleans as integers, bytea as hex, so both sides read alike
  std::string pg_copy;
};

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// SHA-256 over tables and rows, each field length-prefixed, so that no two different contents
// hash the same stream (the row counts, compared too, fix where each table's rows end). Each
// side feeds it one field at a time in the same order: it never needs a whole table.
class Digest {
 public:
  Digest() { crypto_hash_sha256_init(&state_); }
  void add(std::string_view field) {
    const std::string length = std::to_string(field.size()) + ":";
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(length.data()),
                              length.size());
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(field.data()),
                              field.size());
  }
  std::string finish() {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256_final(&state_, out.data());
    return hex(out);
  }

 private:
  crypto_hash_sha256_state state_{};
};

// A field of the current row in the common text form both sides hash: text as is, integers
// and booleans in decimal, bytes as lower-case hex. Text is viewed in SQLite's own buffer (valid
// until the next step); other forms are written to scratch.
std::string_view sqlite_field(const sqlite::Statement& s, int column, Kind kind,
                              std::string& scratch) {
  switch (kind) {
    case Kind::kText:
      return s.text_view(column);
    case Kind::kInteger:
      scratch = std::to_string(s.integer(column));
      break;
    case Kind::kBoolean:
      scratch.assign(1, s.integer(column) != 0 ? '1' : '0');
      break;
    case Kind::kBytes:
      scratch = hex(s.blob(column));
      break;
  }
  return scratch;
}

std::unexpected<std::string> fail(const std::string& what, const StorageError& error) {
  return std::unexpected(what + ": " + error.detail);
}

std::unexpected<std::string> fail(const std::string& what, const std::string& error) {
  return std::unexpected(what + ": " + error);
}

// Progress lines for the operator; nothing when out is null.
void say(std::FILE* out, const std::string& line) {
  if (out == nullptr) return;
  std::fprintf(out, "lockwell-relay migrate: %s\n", line.c_str());
  std::fflush(out);
}

std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The tables with the target's columns, checked against the source's.
[[nodiscard]] std::expected<std::vector<Table>, std::string> describe_tables(
    sqlite::Connection& source, MigrationTarget& target) {
  std::vector<Table> tables;
  for (const TableOrder& order : kTableOrder) {
    Table table{order.name, {}, {}, {}, {}};
    std::vector<std::string> names;
    std::string pg_columns;
    std::string bad;
    const std::string params[] = {order.name};
    auto columns = target.each_row(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = "
        "current_schema() AND table_name = $1 AND is_generated = 'NEVER' AND is_identity = 'NO' "
        "ORDER BY ordinal_position",
        params, [&](std::span<const std::string_view> row) {
          const std::string name(row[0]);
          const std::string_view type = row[1];
          if (!bad.empty()) return;
          if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") !=
                                  std::string::npos) {
            bad = "unexpected column name in table " + table.name;
            return;
          }
          Kind kind;
          if (type == "text") {
            kind = Kind::kText;
          } else if (type == "bigint" || type == "integer" || type == "smallint") {
            kind = Kind::kInteger;
          } else if (type == "boolean") {
            kind = Kind::kBoolean;
          } else if (type == "bytea") {
            kind = Kind::kBytes;
          } else {
            bad = "unexpected column type " + std::string(type) + " in table " + table.name;
            return;
          }
          table.columns.push_back(kind);
          names.push_back(name);
          if (!pg_columns.empty()) pg_columns += ", ";
          pg_columns += kind == Kind::kBoolean ? name + "::int"
                        : kind == Kind::kBytes ? "encode(" + name + ", 'hex')"
                                               : name;
        });
    if (!columns) return fail("reading the target's schema", columns.error());
    if (!bad.empty()) return std::unexpected(bad);
    // The source must have exactly these columns (in any order).
    auto info = source.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY name");
    if (!info) return fail("reading the source's schema", info.error());
    info->bind(1, table.name);
    auto source_names =
        sqlite::all_rows(*info, [](const sqlite::Statement& row) { return row.text(0); });
    if (!source_names) return fail("reading the source's schema", source_names.error());
    std::vector<std::string> sorted = names;
    std::ranges::sort(sorted);
    if (sorted.empty() || sorted != *source_names) {
      return std::unexpected("the source's and the target's table " + table.name +
                             " have different columns");
    }
    std::string list;
    for (std::size_t c = 0; c < names.size(); ++c) list += (c == 0 ? "" : ", ") + names[c];
    table.sqlite_select =
        "SELECT " + list + " FROM " + table.name + " ORDER BY " + order.sqlite_order;
    table.pg_select =
        "SELECT " + pg_columns + " FROM " + table.name + " ORDER BY " + order.pg_order;
    table.pg_copy = "COPY " + table.name + " (" + list + ") FROM STDIN";
    tables.push_back(std::move(table));
  }
  return tables;
}

// Streams one table from the source's statement into the target's COPY, hashing every field
// as it goes. Answers the rows copied; adds the bytes read to bytes.
[[nodiscard]] std::expected<std::int64_t, std::string> copy_table(sqlite::Connection& from,
                                                                  MigrationTarget& to,
                                                                  const Table& table,
                                                                  Digest& digest,
                                                                  std::uint64_t& bytes) {
  digest.add(table.name);
  auto s = from.prepare(table.sqlite_select.c_str());
  if (!s) return fail("reading the source", s.error());
  auto copy = CopyIn::start(to, table.pg_copy);
  if (!copy) return fail("writing " + table.name, copy.error());
  std::string scratch;
  std::string bytea;
  std::int64_t count = 0;
  // A refusal the server reports midway stops the reading; finish() then answers it.
  while (copy->ok()) {
    auto more = s->step();
    if (!more) return fail("reading the source", more.error());
    if (!*more) break;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      const std::string_view value =
          sqlite_field(*s, static_cast<int>(c), table.columns[c], scratch);
      digest.add(value);
      bytes += value.size();
      if (table.columns[c] == Kind::kBytes) {
        bytea.assign("\\x").append(value);  // bytea's text input form
        copy->field(bytea);
      } else {
        copy->field(value);
      }
    }
    copy->end_row();
    ++count;
  }
  auto stored = copy->finish();
  if (!stored) return fail("writing " + table.name, stored.error());
  if (*stored != count) {
    return std::unexpected("writing " + table.name + ": the target took " +
                           std::to_string(*stored) + " rows of " + std::to_string(count));
  }
  return count;
}

// Reads the target's rows back (inside the copy's transaction), one at a time, into counts and
// the digest.
[[nodiscard]] std::expected<void, std::string> read_target(MigrationTarget& db,
                                                           const std::vector<Table>& tables,
                                                           MigrationReport& report) {
  Digest digest;
  for (const Table& table : tables) {
    digest.add(table.name);
    bool shape_ok = true;
    auto rows = db.each_row(table.pg_select, {}, [&](std::span<const std::string_view> row) {
      if (row.size() != table.columns.size()) shape_ok = false;
      for (const std::string_view field : row) digest.add(field);
    });
    if (!rows) return fail("reading the target back", rows.error());
    if (!shape_ok)
      return std::unexpected("reading the target back: unexpected columns in " + table.name);
    report.counts.emplace_back(table.name, *rows);
  }
  report.digest = digest.finish();
  return {};
}

}  // namespace

std::expected<MigrationReport, std::string> migrate_database(std::string_view from_url,
                                                             std::string_view to_url,
                                                             std::FILE* progress) {
  if (!from_url.starts_with("sqlite:")) return std::unexpected("--from must be sqlite:PATH");
  if (!to_url.starts_with("postgresql://") && !to_url.starts_with("postgres://")) {
    return std::unexpected("--to must be a postgresql:// URL");
  }
  std::string path(from_url.substr(7));
  if (path.starts_with("//")) path.erase(0, 2);
  if (FILE* exists = std::fopen(path.c_str(), "rb"); exists != nullptr) {
    std::fclose(exists);
  } else {
    return std::unexpected("the source database file does not exist");
  }
  // Opening brings each side to this relay's schema (and creates the target's tables).
  if (auto source = open_storage(from_url); !source) return fail("the source", source.error());
  if (auto target = open_storage(to_url); !target) return fail("the target", target.error());

  auto source = sqlite::Connection::open(path);
  if (!source) return fail("the source", source.error());
  auto target = MigrationTarget::open(std::string(to_url));
  if (!target) return fail("the target", target.error());
  MigrationTarget& db = **target;

  // One transaction: a copy that fails anywhere leaves the target as empty as it was.
  if (auto ok = db.exec("BEGIN ISOLATION LEVEL SERIALIZABLE"); !ok)
    return fail("the target", ok.error());
  auto described = describe_tables(**source, db);
  if (!described) return std::unexpected(described.error());
  const std::vector<Table>& tables = *described;
  // Nothing may be in the target: a copy never merges.
  for (const Table& table : tables) {
    auto rows = db.each_row("SELECT 1 FROM " + table.name + " LIMIT 1", {},
                            [](std::span<const std::string_view>) {});
    if (!rows) return fail("the target", rows.error());
    if (*rows > 0) {
      return std::unexpected("the target database is not empty (table " + table.name +
                             " has rows); a copy goes into an empty database only");
    }
  }

  // Copy table by table from one snapshot of the source, hashing as it goes.
  say(progress, "copying into PostgreSQL in one transaction");
  const auto started = std::chrono::steady_clock::now();
  MigrationReport copied;
  Digest digest;
  sqlite::Connection& from = **source;
  if (auto ok = from.exec("BEGIN"); !ok) return fail("reading the source", ok.error());
  for (const Table& table : tables) {
    const auto table_started = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    auto count = copy_table(from, db, table, digest, bytes);
    if (!count) return std::unexpected(count.error());
    copied.counts.emplace_back(table.name, *count);
    char line[160];
    std::snprintf(line, sizeof line, "%-16s %lld rows copied (%s) in %.1f s", table.name.c_str(),
                  static_cast<long long>(*count), size_text(bytes).c_str(),
                  seconds_since(table_started));
    say(progress, line);
  }
  (void)from.exec("COMMIT");
  copied.digest = digest.finish();

  // Read everything back before committing: the target must hold exactly what was read.
  say(progress, "reading every row back from the target to verify it");
  const auto verify_started = std::chrono::steady_clock::now();
  MigrationReport landed;
  if (auto ok = read_target(db, tables, landed); !ok) return std::unexpected(ok.error());
  if (landed.counts != copied.counts) {
    return std::unexpected(
        "the target's row counts differ from the source's; nothing was committed");
  }
  if (landed.digest != copied.digest) {
    return std::unexpected(
        "the target's contents differ from the source's (digest); nothing was committed");
  }
  if (auto ok = db.exec("COMMIT"); !ok) return fail("committing the copy", ok.error());
  char line[160];
  std::snprintf(line, sizeof line, "verified in %.1f s; committed (%.1f s in all)",
                seconds_since(verify_started), seconds_since(started));
  say(progress, line);
  return copied;
}

}  // namespace lockwell::relay_server
