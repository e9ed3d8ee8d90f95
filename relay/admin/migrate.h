#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lockwell::relay_server {

// What a copy moved: the rows per table, in copying order, and the SHA-256 (hex) over every
// row of every table in a fixed order and form, the same on both sides.
struct MigrationReport {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::string digest;
};

// Copies everything from an SQLite database (from_url "sqlite:PATH") into an empty PostgreSQL
// database (to_url "postgresql://..."), in one PostgreSQL transaction: people with their token
// hashes, teams and their members, invitations, projects, their members and ciphertexts, with
// every order the relay lists (joining order included) kept. Both databases are first brought
// to this relay's schema version. Refuses a target that holds any row. Before committing, the
// rows are read back from the target and their counts and digest compared with the source's;
// on any difference nothing is committed. Errors are sentences without the URLs (a password).
//
// Memory stays bounded whatever the size of the databases: rows are streamed from SQLite into
// COPY and read back one at a time, so the copy holds about the largest row plus a buffer of
// a few hundred KiB. Writes one line of progress per step (table copied, verification) to
// progress when it is not null: table names, row counts and sizes, never a row's contents.
[[nodiscard]] std::expected<MigrationReport, std::string> migrate_database(
    std::string_view from_url, std::string_view to_url, std::FILE* progress = stderr);

}  // namespace lockwell::relay_server
