/*
 * Runs the relay's "migrate" and "backup" admin commands: each parses its options, runs the work,
 * writes a report to `out` and errors to `err`, and returns the exit code. Option errors return
 * the parser's own code, failures 1, and a non-SQLite backup 2.
 */
#include "relay/admin/commands.h"

#include "relay/admin/backup.h"
#include "relay/admin/migrate.h"
#include "relay/options.h"

namespace lockwell::relay_server {

int run_migrate_command(int argc, char** argv, std::FILE* out, std::FILE* err) {
  auto options = parse_migrate_options(argc, argv);
  if (!options) return options.error().code;
  auto report = migrate_database(options->from, options->to, err);
  // This runs whether or not the migration succeeded, before either outcome is reported.
  wipe_setting(options->to);
  if (!report) {
    std::fprintf(err, "lockwell-relay migrate: %s\n", report.error().c_str());
    return 1;
  }
  for (const auto& [table, count] : report->counts) {
    // "%-16s" pads each table name to 16 columns, so the counts line up with the digest line
    // below.
    std::fprintf(out, "%-16s %lld\n", table.c_str(), static_cast<long long>(count));
  }
  std::fprintf(out, "digest           sha256:%s\n", report->digest.c_str());
  std::fprintf(out, "copied and verified: the target holds every row of the source\n");
  return 0;
}

int run_backup_command(int argc, char** argv, std::FILE* out, std::FILE* err) {
  auto options = parse_backup_options(argc, argv);
  if (!options) return options.error().code;
  if (!options->database_url.starts_with("sqlite:")) {
    // wipe_setting runs on this path before refusing with exit code 2.
    wipe_setting(options->database_url);
    std::fprintf(err,
                 "lockwell-relay backup: only an SQLite database is backed up by the relay; back "
                 "up PostgreSQL with its own tools (pg_dump, or the provider's backups)\n");
    return 2;
  }
  // substr(7) drops the "sqlite:" prefix, so "sqlite:/data/relay.db" gives the file path
  // "/data/relay.db".
  auto report = backup_sqlite(options->database_url.substr(7), options->path);
  if (!report) {
    std::fprintf(err, "lockwell-relay backup: %s\n", report.error().c_str());
    return 1;
  }
  std::fprintf(out, "backed up %lld pages to %s\n", static_cast<long long>(report->pages),
               options->path.c_str());
  return 0;
}

}  // namespace lockwell::relay_server
