/*
 * Turns the command line and environment into settings for the three commands (serving, migrate
 * and backup) through CLI11. Validators check ranges, MiB sizes and IP addresses while parsing.
 * Afterwards parse_options splits listen addresses with parse_listen and fills in defaults that
 * depend on other settings: the data folder, the database URL and the mail sender. request_workers
 * then derives the thread count from the resolved options, and wipe_setting clears strings that
 * may hold passwords once they have been handed on.
 */
#include "relay/options.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

namespace lockwell::relay_server {
namespace {

// A whole number of MiB from `least` to `most`; the message says why the least is the least.
CLI::Validator mib_between(std::int64_t least, std::int64_t most, const std::string& why) {
  // The rule text is built once and captured by value. For example, mib_between(10, 1'048'576,
  // "the largest request body") rejects "5" with "5: must be a whole number of MiB from 10 (the
  // largest request body) to 1048576".
  const std::string rule = "must be a whole number of MiB from " + std::to_string(least) + " (" +
                           why + ") to " + std::to_string(most);
  return CLI::Validator(
      [least, most, rule](std::string& input) {
        std::int64_t value = 0;
        // lexical_cast fails on input that is not an integer, such as "12.5" or "ten". A non-empty
        // return string makes CLI11 reject the option with that message; an empty one accepts it.
        if (!CLI::detail::lexical_cast(input, value) || value < least || value > most) {
          return input + ": " + rule;
        }
        return std::string{};
      },
      "MiB");
}

// An IPv4 or IPv6 address as the kernel reads it ("192.0.2.7", "::1"); no name, no port.
CLI::Validator ip_address() {
  return CLI::Validator(
      [](std::string& input) {
        // in6_addr has room for both an IPv4 address (4 bytes) and an IPv6 one (16 bytes), so one
        // buffer serves both attempts. The parsed value is discarded, since only inet_pton
        // returning 1 matters.
        in6_addr ignored{};
        if (::inet_pton(AF_INET, input.c_str(), &ignored) == 1 ||
            ::inet_pton(AF_INET6, input.c_str(), &ignored) == 1) {
          return std::string{};
        }
        return input + ": must be an IP address (192.0.2.7, 2001:db8::7)";
      },
      "ADDRESS");
}

}  // namespace

std::expected<std::pair<std::string, int>, std::string> parse_listen(const std::string& text) {
  std::string host;
  std::string port;
  // IPv6 addresses contain colons, so they need brackets. For "[::1]:8787", "]:" is found at index
  // 4, the host is substr(1, 3) = "::1" and the port is "8787".
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::unexpected("expected [ADDRESS]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // rfind splits at the last colon, so "localhost:80" gives "localhost" and "80". An unbracketed
    // "::1:80" also splits, into "::1" and "80".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected("expected HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("the host is missing");
  // Capping the port at five digits keeps stoi from overflowing. "99999" passes this check and is
  // rejected by the next one. Leading zeros are accepted ("08080" gives 8080), and 0 passes,
  // meaning any free port.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected("the port must be a number from 0 to 65535");
  }
  const int number = std::stoi(port);
  if (number > 65535) return std::unexpected("the port must be a number from 0 to 65535");
  return std::pair{host, number};
}

std::string default_data_dir() {
  // XDG_DATA_HOME is used only when it is absolute. An empty or relative value falls through to
  // HOME, and without HOME the folder is relative to the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/lockwell-relay";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/share/lockwell-relay";
}

std::expected<MigrateOptions, Exit> parse_migrate_options(int argc, char** argv) {
  CLI::App app{
      "lockwell-relay migrate: copies every record of an SQLite relay database into an empty "
      "PostgreSQL database in one transaction, then verifies row counts and a digest"};
  MigrateOptions options;
  app.add_option("--from", options.from, "The SQLite database: sqlite:PATH")->required();
  app.add_option("--to", options.to,
                 "The empty PostgreSQL database: postgresql://USER@HOST/DB (a password is better "
                 "given in PGPASSWORD or ~/.pgpass)")
      ->required();
  try {
    // Skipping argv[0] makes the subcommand word ("migrate") take the program-name position, so
    // CLI11 parses only the options after it.
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and returns the exit code, 0 for --help.
    return std::unexpected(Exit{app.exit(e)});
  }
  return options;
}

std::expected<BackupOptions, Exit> parse_backup_options(int argc, char** argv) {
  CLI::App app{
      "lockwell-relay backup: copies the relay's SQLite database to PATH while the relay keeps "
      "serving; the copy is one consistent snapshot"};
  BackupOptions options;
  std::string data_dir;
  app.add_option("path", options.path, "The backup file to write (replaced if it exists)")
      ->required();
  // --data-dir is read here only to derive the default database URL, the same way serving does.
  app.add_option("--data-dir", data_dir, "The relay's data folder")->envname("LOCKWELL_RELAY_DATA");
  app.add_option("--database", options.database_url, "The relay's database: sqlite:PATH")
      ->envname("LOCKWELL_RELAY_DATABASE");
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(Exit{app.exit(e)});
  }
  // Defaults are filled in after parsing, so an option or environment variable that was given
  // always wins.
  if (data_dir.empty()) data_dir = default_data_dir();
  if (options.database_url.empty()) options.database_url = "sqlite:" + data_dir + "/relay.sqlite3";
  return options;
}

std::expected<Options, Exit> parse_options(int argc, char** argv) {
  CLI::App app{"lockwell-relay: stores a team's encrypted values for Lockwell"};
  std::string listen = "127.0.0.1:8787";
  std::string level = "info";
  Options options;
  app.add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)")
      ->envname("LOCKWELL_RELAY_LISTEN");
  app.add_option("--data-dir", options.data_dir, "Folder for the database (and mail outbox)")
      ->envname("LOCKWELL_RELAY_DATA");
  app.add_option("--database", options.database_url,
                 "Database URL: sqlite:PATH or postgresql://USER@HOST/DB (a password in it is "
                 "better given in the environment or ~/.pgpass)")
      ->envname("LOCKWELL_RELAY_DATABASE");
  app.add_option("--database-pool", options.database_pool,
                 "PostgreSQL: most database connections open at once, and the threads that "
                 "handle requests (SQLite: twice the cores, at most this)")
      ->envname("LOCKWELL_RELAY_DATABASE_POOL")
      ->check(CLI::Range(1, 1000));
  // The default is empty; an empty URL is left empty here.
  app.add_option("--public-url", options.public_url, "The relay's address as people reach it")
      ->envname("LOCKWELL_RELAY_PUBLIC_URL");
  app.add_option("--log-level", level, "error, warn, info or debug")
      ->envname("LOCKWELL_RELAY_LOG_LEVEL")
      ->check(CLI::IsMember({"error", "warn", "info", "debug"}));
  app.add_option("--max-connections", options.max_connections,
                 "Client connections open at once; one more is answered 503 (at most what the "
                 "process's descriptor limit allows)")
      ->envname("LOCKWELL_RELAY_MAX_CONNECTIONS")
      ->check(CLI::Range(1, 1'000'000));
  app.add_option("--max-connections-per-address", options.max_connections_per_address,
                 "Client connections open at once from one IP address; one more is answered "
                 "503; 0: no cap (behind a reverse proxy every connection comes from the proxy)")
      ->envname("LOCKWELL_RELAY_MAX_CONNECTIONS_PER_ADDRESS")
      ->check(CLI::Range(0, 1'000'000));
  app.add_option("--max-body-memory", options.max_body_memory_mib,
                 "MiB of request bodies held at once (being received or waiting to be handled); "
                 "a body that does not fit is answered 503 busy with Retry-After")
      ->envname("LOCKWELL_RELAY_MAX_BODY_MEMORY")
      ->check(mib_between(10, 1'048'576, "the largest request body"));
  app.add_option("--max-answer-memory", options.max_answer_memory_mib,
                 "MiB of large answers held for clients that read slowly (by one address a "
                 "quarter of it); one that does not fit is answered 503 busy with Retry-After")
      ->envname("LOCKWELL_RELAY_MAX_ANSWER_MEMORY")
      ->check(mib_between(16, 1'048'576, "two of the largest answers"));
  app.add_option("--trusted-proxy", options.trusted_proxies,
                 "IP address of a reverse proxy in front of the relay: for connections from it, "
                 "the log names the client by the last address of X-Forwarded-For (may be given "
                 "more than once)")
      ->envname("LOCKWELL_RELAY_TRUSTED_PROXY")
      ->delimiter(',')
      ->check(ip_address());
  app.add_option("--max-projects-per-person", options.max_projects_per_person,
                 "Projects one person may own")
      ->envname("LOCKWELL_RELAY_MAX_PROJECTS_PER_PERSON")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1'000'000}));
  app.add_option("--max-storage-per-person", options.max_storage_mib_per_person,
                 "MiB of ciphertext the projects one person owns may hold")
      ->envname("LOCKWELL_RELAY_MAX_STORAGE_PER_PERSON")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{16'777'216}));
  std::string metrics_listen;
  app.add_option("--metrics-listen", metrics_listen,
                 "HOST:PORT serving GET /metrics (Prometheus); off unless given")
      ->envname("LOCKWELL_RELAY_METRICS_LISTEN");
  app.add_option("--smtp-url", options.smtp_url,
                 "smtp://HOST:PORT (STARTTLS) or smtps://HOST:PORT; may hold USER:PASSWORD@")
      ->envname("LOCKWELL_RELAY_SMTP_URL");
  app.add_option("--mail-from", options.mail_from, "Sender of the relay's mail")
      ->envname("LOCKWELL_RELAY_MAIL_FROM");
  app.add_option("--smtp-user", options.smtp_user, "SMTP login (instead of one in the URL)")
      ->envname("LOCKWELL_RELAY_SMTP_USER");
  app.add_option("--smtp-password-file", options.smtp_password_file,
                 "File whose first line is the SMTP password")
      ->envname("LOCKWELL_RELAY_SMTP_PASSWORD_FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return std::unexpected(Exit{app.exit(e)});
  }

  // The listen address is checked after CLI11, with its own message, so a bad value exits with the
  // usage-error code 2, like other option errors.
  auto address = parse_listen(listen);
  if (!address) {
    std::fprintf(stderr, "--listen %s: %s\n", listen.c_str(), address.error().c_str());
    return std::unexpected(Exit{2});
  }
  options.host = address->first;
  options.port = address->second;
  // Without --metrics-listen, metrics_host stays empty, which means no metrics server.
  if (!metrics_listen.empty()) {
    auto metrics = parse_listen(metrics_listen);
    if (!metrics) {
      std::fprintf(stderr, "--metrics-listen %s: %s\n", metrics_listen.c_str(),
                   metrics.error().c_str());
      return std::unexpected(Exit{2});
    }
    options.metrics_host = metrics->first;
    options.metrics_port = metrics->second;
  }
  static const std::map<std::string, LogLevel> kLevels = {{"error", LogLevel::kError},
                                                          {"warn", LogLevel::kWarn},
                                                          {"info", LogLevel::kInfo},
                                                          {"debug", LogLevel::kDebug}};
  // at() cannot throw here: the IsMember check has already limited level to these four keys.
  options.log_level = kLevels.at(level);
  if (options.data_dir.empty()) options.data_dir = default_data_dir();
  if (options.database_url.empty()) {
    options.database_url = "sqlite:" + options.data_dir + "/relay.sqlite3";
  }
  while (options.public_url.ends_with('/')) options.public_url.pop_back();
  // This runs before the default sender is filled in, so only a sender that was actually given
  // satisfies it.
  if (!options.smtp_url.empty() && options.mail_from.empty()) {
    std::fprintf(stderr, "--smtp-url needs --mail-from (LOCKWELL_RELAY_MAIL_FROM)\n");
    return std::unexpected(Exit{2});
  }
  if (options.mail_from.empty()) options.mail_from = "Lockwell relay <lockwell-relay@localhost>";
  return options;
}

// On PostgreSQL a request mostly waits for the database's answers, so as many threads as there
// are database connections. SQLite works inside this process and takes one write at a time:
// more threads than about twice the cores only queue on its lock (measured: 8 writers on 2
// cores did a fifth fewer writes with 10 threads than with 4).
std::size_t request_workers(const Options& options) {
  // The pool counts as at least 2 even when configured as 1. For any URL that is not SQLite, that
  // is the worker count.
  const auto pool = static_cast<std::size_t>(std::max(2, options.database_pool));
  if (!options.database_url.starts_with("sqlite:")) return pool;
  // hardware_concurrency may report 0 when the count is unknown; taking the max with 1 keeps at
  // least two workers. Examples: 4 cores with a pool of 10 give 8, 8 cores with a pool of 10 give
  // 10, and any core count with a pool of 1 gives 2.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * cores, 2, pool);
}

void wipe_setting(std::string& text) {
  // The bytes are overwritten in place before clear, so the password characters do not stay in the
  // buffer the string keeps.
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace lockwell::relay_server
