#include "relay/migrate.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>

#include "relay/pg_db.h"
#include "relay/sqlite_db.h"
#include "relay/storage.h"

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
  std::string pg_insert;
};

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// SHA-256 over tables and rows, each field length-prefixed, so that no two different contents
// hash the same stream.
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

// A row in its common text form: integers and booleans in decimal, bytes as lower-case hex.
using Row = std::vector<std::string>;

std::string sqlite_field(const sqlite::Statement& s, int column, Kind kind) {
  switch (kind) {
    case Kind::kText: return s.text(column);
    case Kind::kInteger: return std::to_string(s.integer(column));
    case Kind::kBoolean: return s.integer(column) != 0 ? "1" : "0";
    case Kind::kBytes: return hex(s.blob(column));
  }
  return {};
}

std::unexpected<std::string> fail(const std::string& what, const StorageError& error) {
  return std::unexpected(what + ": " + error.detail);
}

std::expected<void, std::string> insert(pg::Connection& db, const Table& table, const Row& row) {
  std::vector<pg::Param> params;
  params.reserve(row.size());
  for (std::size_t c = 0; c < row.size(); ++c) {
    params.emplace_back(table.columns[c] == Kind::kBytes ? "\\x" + row[c] : row[c]);
  }
  auto done = db.run(table.pg_insert.c_str(), std::span<const pg::Param>(params));
  if (!done) return fail("writing " + table.name, done.error());
  return {};
}

// The tables with the target's columns, checked against the source's.
std::expected<std::vector<Table>, std::string> describe_tables(sqlite::Connection& source,
                                                               pg::Connection& target) {
  std::vector<Table> tables;
  for (const TableOrder& order : kTableOrder) {
    Table table{order.name, {}, {}, {}, {}};
    auto columns = target.run(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = "
        "current_schema() AND table_name = $1 AND is_generated = 'NEVER' AND is_identity = 'NO' "
        "ORDER BY ordinal_position",
        {order.name});
    if (!columns) return fail("reading the target's schema", columns.error());
    std::vector<std::string> names;
    std::string pg_columns;
    for (int r = 0; r < columns->size(); ++r) {
      const std::string name = columns->text(r, 0);
      const std::string type = columns->text(r, 1);
      if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") != std::string::npos) {
        return std::unexpected("unexpected column name in table " + table.name);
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
        return std::unexpected("unexpected column type " + type + " in table " + table.name);
      }
      table.columns.push_back(kind);
      names.push_back(name);
      if (!pg_columns.empty()) pg_columns += ", ";
      pg_columns += kind == Kind::kBoolean ? name + "::int"
                    : kind == Kind::kBytes ? "encode(" + name + ", 'hex')"
                                           : name;
    }
    // The source must have exactly these columns (in any order).
    auto info = source.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY name");
    if (!info) return fail("reading the source's schema", info.error());
    info->bind(1, table.name);
    auto source_names = sqlite::all_rows(*info, [](const sqlite::Statement& row) { return row.text(0); });
    if (!source_names) return fail("reading the source's schema", source_names.error());
    std::vector<std::string> sorted = names;
    std::ranges::sort(sorted);
    if (sorted != *source_names) {
      return std::unexpected("the source's and the target's table " + table.name +
                             " have different columns");
    }
    std::string list;
    std::string placeholders;
    for (std::size_t c = 0; c < names.size(); ++c) {
      list += (c == 0 ? "" : ", ") + names[c];
      placeholders += (c == 0 ? "$" : ", $") + std::to_string(c + 1);
    }
    table.sqlite_select = "SELECT " + list + " FROM " + table.name + " ORDER BY " + order.sqlite_order;
    table.pg_select = "SELECT " + pg_columns + " FROM " + table.name + " ORDER BY " + order.pg_order;
    table.pg_insert = "INSERT INTO " + table.name + " (" + list + ") VALUES (" + placeholders + ")";
    tables.push_back(std::move(table));
  }
  return tables;
}

// Reads the target's rows back (inside the copy's transaction) into counts and the digest.
std::expected<void, std::string> read_target(pg::Connection& db, const std::vector<Table>& tables,
                                             MigrationReport& report) {
  Digest digest;
  for (const Table& table : tables) {
    digest.add(table.name);
    auto rows = db.query(table.pg_select);
    if (!rows) return fail("reading the target back", rows.error());
    for (int r = 0; r < rows->size(); ++r) {
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        digest.add(rows->text(r, static_cast<int>(c)));
      }
    }
    report.counts.emplace_back(table.name, rows->size());
  }
  report.digest = digest.finish();
  return {};
}

}  // namespace

std::expected<MigrationReport, std::string> migrate_database(std::string_view from_url,
                                                            std::string_view to_url) {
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
  const std::string target_url(to_url);
  auto target = pg::Connection::open(target_url.c_str());
  if (!target) return fail("the target", target.error());
  pg::Connection& db = **target;

  if (auto ok = db.exec("BEGIN ISOLATION LEVEL SERIALIZABLE"); !ok) return fail("the target", ok.error());
  auto described = describe_tables(**source, db);
  if (!described) return std::unexpected(described.error());
  const std::vector<Table>& tables = *described;  // the statements below point into it
  // Nothing may be in the target: a copy never merges.
  for (const Table& table : tables) {
    auto rows = db.query("SELECT 1 FROM " + table.name + " LIMIT 1");
    if (!rows) return fail("the target", rows.error());
    if (rows->size() > 0) {
      return std::unexpected("the target database is not empty (table " + table.name +
                             " has rows); a copy goes into an empty database only");
    }
  }

  // Copy table by table from one snapshot of the source, hashing as it goes.
  MigrationReport copied;
  Digest digest;
  sqlite::Connection& from = **source;
  if (auto ok = from.exec("BEGIN"); !ok) return fail("reading the source", ok.error());
  for (const Table& table : tables) {
    digest.add(table.name);
    auto s = from.prepare(table.sqlite_select.c_str());
    if (!s) return fail("reading the source", s.error());
    std::int64_t count = 0;
    for (;; ++count) {
      auto more = s->step();
      if (!more) return fail("reading the source", more.error());
      if (!*more) break;
      Row row;
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        row.push_back(sqlite_field(*s, static_cast<int>(c), table.columns[c]));
        digest.add(row.back());
      }
      if (auto ok = insert(db, table, row); !ok) return std::unexpected(ok.error());
    }
    copied.counts.emplace_back(table.name, count);
  }
  (void)from.exec("COMMIT");
  copied.digest = digest.finish();

  // Read everything back before committing: the target must hold exactly what was read.
  MigrationReport landed;
  if (auto ok = read_target(db, tables, landed); !ok) return std::unexpected(ok.error());
  if (landed.counts != copied.counts) {
    return std::unexpected("the target's row counts differ from the source's; nothing was committed");
  }
  if (landed.digest != copied.digest) {
    return std::unexpected("the target's contents differ from the source's (digest); nothing was committed");
  }
  if (auto ok = db.exec("COMMIT"); !ok) return fail("committing the copy", ok.error());
  return copied;
}

}  // namespace lockwell::relay_server
