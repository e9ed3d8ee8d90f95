#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "relay/log.h"

namespace lockwell::relay_server {

// The relay's settings, each from a command-line option or its environment variable.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::string data_dir;      // resolved: never empty
  std::string database_url;  // resolved: "sqlite:<data_dir>/relay.sqlite3" unless given; may
                             // hold a password, never logged
  int database_pool = 10;    // PostgreSQL connections at most
  std::string public_url;    // used in links; "http://<listen address>" unless given
  LogLevel log_level = LogLevel::kInfo;
  int max_connections = 10'000;              // client connections open at once
  int max_connections_per_address = 64;      // of them from one IP address; 0: no cap
  std::int64_t max_body_memory_mib = 256;    // request bodies held at once
  std::int64_t max_answer_memory_mib = 256;  // answers waiting for slow readers
  std::int64_t max_projects_per_person = 100;
  std::int64_t max_storage_mib_per_person = 256;
  // Reverse proxies whose X-Forwarded-For names the client in the log (IP addresses, checked).
  std::vector<std::string> trusted_proxies;
  std::string metrics_host;  // empty: no metrics server
  int metrics_port = 0;
  // Mail. Without an SMTP URL, messages are written to <data_dir>/outbox/ instead. The URL may
  // carry credentials; it is never logged.
  std::string smtp_url;
  std::string mail_from;           // resolved: never empty
  std::string smtp_user;           // optional
  std::string smtp_password_file;  // optional: the password is the file's first line
};

// What parse_options decided: run with these options, or exit with this code after the text
// (help, or a usage error) was printed.
struct Exit {
  int code = 0;
};

// Parses argv and the environment (LOCKWELL_RELAY_LISTEN, LOCKWELL_RELAY_DATA,
// LOCKWELL_RELAY_DATABASE, LOCKWELL_RELAY_DATABASE_POOL, LOCKWELL_RELAY_PUBLIC_URL,
// LOCKWELL_RELAY_LOG_LEVEL, LOCKWELL_RELAY_MAX_CONNECTIONS,
// LOCKWELL_RELAY_MAX_CONNECTIONS_PER_ADDRESS, LOCKWELL_RELAY_MAX_BODY_MEMORY,
// LOCKWELL_RELAY_MAX_ANSWER_MEMORY, LOCKWELL_RELAY_TRUSTED_PROXY, LOCKWELL_RELAY_METRICS_LISTEN,
// LOCKWELL_RELAY_MAX_PROJECTS_PER_PERSON, LOCKWELL_RELAY_MAX_STORAGE_PER_PERSON,
// LOCKWELL_RELAY_SMTP_URL, LOCKWELL_RELAY_MAIL_FROM, LOCKWELL_RELAY_SMTP_USER,
// LOCKWELL_RELAY_SMTP_PASSWORD_FILE). Prints help and errors itself.
[[nodiscard]] std::expected<Options, Exit> parse_options(int argc, char** argv);

// `lockwell-relay migrate --from sqlite:PATH --to postgresql://...` (argv[1] is "migrate").
struct MigrateOptions {
  std::string from;
  std::string to;  // may hold a password, never logged
};
[[nodiscard]] std::expected<MigrateOptions, Exit> parse_migrate_options(int argc, char** argv);

// `lockwell-relay backup PATH` (argv[1] is "backup"): the database comes from --database or
// --data-dir and their environment variables, as for serving.
struct BackupOptions {
  std::string database_url;  // resolved as Options::database_url
  std::string path;          // where the copy goes
};
[[nodiscard]] std::expected<BackupOptions, Exit> parse_backup_options(int argc, char** argv);

// "HOST:PORT" or "[V6]:PORT" into host and port (0 to 65535). Fails with a sentence.
[[nodiscard]] std::expected<std::pair<std::string, int>, std::string> parse_listen(
    const std::string& text);

// $XDG_DATA_HOME/lockwell-relay, else $HOME/.local/share/lockwell-relay.
std::string default_data_dir();

// The number of threads that handle requests for these options' database and pool size.
[[nodiscard]] std::size_t request_workers(const Options& options);

// Overwrites and empties a setting that may hold a password (a database or SMTP URL) once it
// has been handed on.
void wipe_setting(std::string& text);

}  // namespace lockwell::relay_server
