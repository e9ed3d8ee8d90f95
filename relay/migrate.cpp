#include "relay/migrate.h"

#include <sodium.h>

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

// One table as the copy sees it: its columns in order and kind, how to read it from each
// backend in the digest's order, and how to write it.
struct Table {
  const char* name;
  std::vector<Kind> columns;
  const char* sqlite_select;
  const char* pg_select;  // booleans as integers, bytea as hex, so both sides read alike
  const char* pg_insert;
};

constexpr Kind T = Kind::kText;
constexpr Kind I = Kind::kInteger;
constexpr Kind B = Kind::kBoolean;
constexpr Kind X = Kind::kBytes;

// In an order that satisfies every reference. Membership tables are read in insertion order
// (SQLite's rowid, PostgreSQL's seq), so the copy keeps the joining order the relay lists.
const std::array<Table, 8> kTables = {{
    {"people", {T, T, T, T, T, T},
     "SELECT id, email, email_key, public_key, name, created_at FROM people ORDER BY id",
     "SELECT id, email, email_key, public_key, name, created_at FROM people ORDER BY id",
     "INSERT INTO people (id, email, email_key, public_key, name, created_at) "
     "VALUES ($1, $2, $3, $4, $5, $6)"},
    {"tokens", {X, T, T}, "SELECT hash, person_id, created_at FROM tokens ORDER BY hash",
     "SELECT encode(hash, 'hex'), person_id, created_at FROM tokens ORDER BY hash",
     "INSERT INTO tokens (hash, person_id, created_at) VALUES ($1, $2, $3)"},
    {"teams", {T, T, T, B, B, T},
     "SELECT id, name, admin_person_id, members_can_manage_people, members_can_manage_projects, "
     "created_at FROM teams ORDER BY id",
     "SELECT id, name, admin_person_id, members_can_manage_people::int, "
     "members_can_manage_projects::int, created_at FROM teams ORDER BY id",
     "INSERT INTO teams (id, name, admin_person_id, members_can_manage_people, "
     "members_can_manage_projects, created_at) VALUES ($1, $2, $3, $4, $5, $6)"},
    {"team_members", {T, T, T, B, B, T},
     "SELECT team_id, person_id, role, can_manage_people, can_manage_projects, joined_at "
     "FROM team_members ORDER BY rowid",
     "SELECT team_id, person_id, role, can_manage_people::int, can_manage_projects::int, "
     "joined_at FROM team_members ORDER BY seq",
     "INSERT INTO team_members (team_id, person_id, role, can_manage_people, "
     "can_manage_projects, joined_at) VALUES ($1, $2, $3, $4, $5, $6)"},
    {"invitations", {T, T, T, X, T, T, T},
     "SELECT team_id, email_key, email, token_hash, invited_by, created_at, expires_at "
     "FROM invitations ORDER BY team_id, email_key",
     "SELECT team_id, email_key, email, encode(token_hash, 'hex'), invited_by, created_at, "
     "expires_at FROM invitations ORDER BY team_id, email_key",
     "INSERT INTO invitations (team_id, email_key, email, token_hash, invited_by, created_at, "
     "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)"},
    {"projects", {T, T, T, T, I, T},
     "SELECT id, team_id, owner_person_id, name, encryption_version, created_at FROM projects "
     "ORDER BY id",
     "SELECT id, team_id, owner_person_id, name, encryption_version, created_at FROM projects "
     "ORDER BY id",
     "INSERT INTO projects (id, team_id, owner_person_id, name, encryption_version, created_at) "
     "VALUES ($1, $2, $3, $4, $5, $6)"},
    {"project_members", {T, T},
     "SELECT project_id, person_id FROM project_members ORDER BY rowid",
     "SELECT project_id, person_id FROM project_members ORDER BY seq",
     "INSERT INTO project_members (project_id, person_id) VALUES ($1, $2)"},
    {"project_values", {T, T, T, T},
     "SELECT project_id, name, ciphertext, updated_at FROM project_values "
     "ORDER BY project_id, name",
     "SELECT project_id, name, ciphertext, updated_at FROM project_values "
     "ORDER BY project_id, name",
     "INSERT INTO project_values (project_id, name, ciphertext, updated_at) "
     "VALUES ($1, $2, $3, $4)"},
}};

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
  for (std::size_t c = 0; c < row.size(); ++c) {
    params.emplace_back(table.columns[c] == Kind::kBytes ? "\\x" + row[c] : row[c]);
  }
  // Parameters are few and fixed per table: pass them through the prepared statement.
  StoreResult<pg::Rows> done = [&]() -> StoreResult<pg::Rows> {
    switch (params.size()) {
      case 2: return db.run(table.pg_insert, {params[0], params[1]});
      case 3: return db.run(table.pg_insert, {params[0], params[1], params[2]});
      case 4: return db.run(table.pg_insert, {params[0], params[1], params[2], params[3]});
      case 6:
        return db.run(table.pg_insert,
                      {params[0], params[1], params[2], params[3], params[4], params[5]});
      case 7:
        return db.run(table.pg_insert, {params[0], params[1], params[2], params[3], params[4],
                                        params[5], params[6]});
    }
    return std::unexpected(StorageError{StorageError::Kind::kOther, "unexpected column count"});
  }();
  if (!done) return fail(std::string("writing ") + table.name, done.error());
  return {};
}

// Reads the target's rows back (inside the copy's transaction) into counts and the digest.
std::expected<void, std::string> read_target(pg::Connection& db, MigrationReport& report) {
  Digest digest;
  for (const Table& table : kTables) {
    digest.add(table.name);
    auto rows = db.run(table.pg_select);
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
  // Nothing may be in the target: a copy never merges.
  for (const Table& table : kTables) {
    auto rows = db.query(std::string("SELECT 1 FROM ") + table.name + " LIMIT 1");
    if (!rows) return fail("the target", rows.error());
    if (rows->size() > 0) {
      return std::unexpected(std::string("the target database is not empty (table ") + table.name +
                             " has rows); a copy goes into an empty database only");
    }
  }

  // Copy table by table from one snapshot of the source, hashing as it goes.
  MigrationReport copied;
  Digest digest;
  sqlite::Connection& from = **source;
  if (auto ok = from.exec("BEGIN"); !ok) return fail("reading the source", ok.error());
  for (const Table& table : kTables) {
    digest.add(table.name);
    auto s = from.prepare(table.sqlite_select);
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
  if (auto ok = read_target(db, landed); !ok) return std::unexpected(ok.error());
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
