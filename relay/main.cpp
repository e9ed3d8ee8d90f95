// lockwell-relay: wires options, storage, service and HTTP server together.

#include <malloc.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "relay/admin/backup.h"
#include "relay/admin/migrate.h"
#include "relay/http_server.h"
#include "relay/log.h"
#include "relay/mail/mail.h"
#include "relay/mail/smtp_mailer.h"
#include "relay/options.h"
#include "relay/service.h"
#include "relay/storage/storage.h"

namespace rs = lockwell::relay_server;

namespace {

void wipe(std::string& text) {
  sodium_memzero(text.data(), text.size());
  text.clear();
}

// SMTP when a URL is configured, otherwise the outbox folder in the data directory.
std::expected<std::unique_ptr<rs::Mailer>, std::string> make_mailer(rs::Options& options) {
  if (options.smtp_url.empty()) {
    return rs::OutboxMailer::open(std::filesystem::path(options.data_dir) / "outbox",
                                  options.mail_from);
  }
  rs::SmtpSettings settings;
  settings.url = lockwell::core::SecretString(options.smtp_url);
  wipe(options.smtp_url);
  settings.from = options.mail_from;
  settings.user = options.smtp_user;
  if (!options.smtp_password_file.empty()) {
    std::ifstream file(options.smtp_password_file);
    if (!file) return std::unexpected("cannot read the SMTP password file");
    std::string line;
    std::getline(file, line);
    if (line.ends_with('\r')) line.pop_back();
    settings.password = lockwell::core::SecretString(line);
    wipe(line);
  }
  auto mailer = rs::SmtpMailer::create(std::move(settings));
  if (!mailer) return std::unexpected(mailer.error());
  return std::unique_ptr<rs::Mailer>(std::move(*mailer));
}

// lockwell-relay migrate --from sqlite:PATH --to postgresql://...
int run_migrate(int argc, char** argv) {
  auto options = rs::parse_migrate_options(argc, argv);
  if (!options) return options.error().code;
  auto report = rs::migrate_database(options->from, options->to);
  wipe(options->to);
  if (!report) {
    std::fprintf(stderr, "lockwell-relay migrate: %s\n", report.error().c_str());
    return 1;
  }
  for (const auto& [table, count] : report->counts) {
    std::printf("%-16s %lld\n", table.c_str(), static_cast<long long>(count));
  }
  std::printf("digest           sha256:%s\n", report->digest.c_str());
  std::printf("copied and verified: the target holds every row of the source\n");
  return 0;
}

// lockwell-relay backup PATH
int run_backup(int argc, char** argv) {
  auto options = rs::parse_backup_options(argc, argv);
  if (!options) return options.error().code;
  if (!options->database_url.starts_with("sqlite:")) {
    wipe(options->database_url);
    std::fprintf(stderr,
                 "lockwell-relay backup: only an SQLite database is backed up by the relay; back "
                 "up PostgreSQL with its own tools (pg_dump, or the provider's backups)\n");
    return 2;
  }
  auto report = rs::backup_sqlite(options->database_url.substr(7), options->path);
  if (!report) {
    std::fprintf(stderr, "lockwell-relay backup: %s\n", report.error().c_str());
    return 1;
  }
  std::printf("backed up %lld pages to %s\n", static_cast<long long>(report->pages),
              options->path.c_str());
  return 0;
}

// Threads that handle requests. On PostgreSQL a request mostly waits for the database's
// answers, so as many as there are database connections. SQLite works inside this process and
// takes one write at a time: more threads than about twice the cores only queue on its lock
// (measured: 8 writers on 2 cores did a fifth fewer writes with 10 threads than with 4).
std::size_t request_workers(const std::string& database_url, int database_pool) {
  const auto pool = static_cast<std::size_t>(std::max(2, database_pool));
  if (!database_url.starts_with("sqlite:")) return pool;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(2 * cores, 2, pool);
}

// Every open connection is a descriptor. The soft limit is raised to the hard one, and the
// connection cap is kept under it with room for the database, the listeners and mail.
std::size_t connections_allowed(int wanted, int database_pool) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return static_cast<std::size_t>(wanted);
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(wanted);
  const rlim_t reserve = 64 + static_cast<rlim_t>(database_pool);
  const rlim_t room = files.rlim_cur > reserve ? files.rlim_cur - reserve : 1;
  if (static_cast<rlim_t>(wanted) <= room) return static_cast<std::size_t>(wanted);
  rs::log_line(rs::LogLevel::kWarn, "--max-connections " + std::to_string(wanted) +
                                        " is more than the descriptor "
                                        "limit (" +
                                        std::to_string(files.rlim_cur) +
                                        ") allows: serving at most " + std::to_string(room) +
                                        " connections");
  return static_cast<std::size_t>(room);
}

}  // namespace

int main(int argc, char** argv) {
  // Tokens pass through this process's memory; keep them out of core files.
  prctl(PR_SET_DUMPABLE, 0);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (argc > 1 && std::string_view(argv[1]) == "migrate") return run_migrate(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "backup") return run_backup(argc, argv);
  // Answers of up to 8 MiB come and go with the clients. Blocks of 1 MiB and more are mapped
  // from the system and returned to it when freed, so that the memory the relay holds follows
  // the answers it holds (glibc otherwise raises this threshold after the first such block and
  // keeps freed ones in its per-thread arenas).
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  auto options = rs::parse_options(argc, argv);
  if (!options) return options.error().code;
  rs::set_log_level(options->log_level);

  std::error_code ec;
  std::filesystem::create_directories(options->data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "lockwell-relay: cannot create %s: %s\n", options->data_dir.c_str(),
                 ec.message().c_str());
    return 1;
  }
  std::filesystem::permissions(options->data_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  const std::size_t workers = request_workers(options->database_url, options->database_pool);
  auto storage = rs::open_storage(options->database_url,
                                  rs::StorageOptions{.pool_size = options->database_pool});
  wipe(options->database_url);
  if (!storage) {
    std::fprintf(stderr, "lockwell-relay: database: %s\n", storage.error().detail.c_str());
    return 1;
  }

  // Block the stop signals in every thread (threads started later, the mail queue's among
  // them, inherit the mask); one thread waits for them and stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto mailer = make_mailer(*options);
  if (!mailer) {
    std::fprintf(stderr, "lockwell-relay: mail: %s\n", mailer.error().c_str());
    return 1;
  }
  rs::MailQueue mail_queue(std::move(*mailer));
  rs::Service service(
      **storage, rs::ServiceSettings{
                     .public_url = options->public_url,
                     .max_projects_per_person = options->max_projects_per_person,
                     .max_bytes_per_person = options->max_storage_mib_per_person * 1024 * 1024});

  rs::Metrics metrics;
  auto server = rs::HttpServer::bind(
      service, mail_queue, options->host, options->port,
      rs::HttpSettings{
          .max_connections = connections_allowed(options->max_connections, options->database_pool),
          .max_connections_per_address =
              static_cast<std::size_t>(options->max_connections_per_address),
          .workers = workers,
          .answer_budget_bytes =
              static_cast<std::size_t>(options->max_answer_memory_mib) * 1024 * 1024,
          .body_budget_bytes = static_cast<std::size_t>(options->max_body_memory_mib) * 1024 * 1024,
          .metrics = options->metrics_host.empty() ? nullptr : &metrics});
  if (!server) {
    std::fprintf(stderr, "lockwell-relay: %s\n", server.error().c_str());
    return 1;
  }
  std::unique_ptr<rs::MetricsServer> metrics_server;
  if (!options->metrics_host.empty()) {
    auto bound = rs::MetricsServer::bind(metrics, options->metrics_host, options->metrics_port);
    if (!bound) {
      std::fprintf(stderr, "lockwell-relay: metrics: %s\n", bound.error().c_str());
      return 1;
    }
    metrics_server = std::move(*bound);
  }
  if (options->public_url.empty()) service.set_public_url("http://" + (*server)->address());
  std::printf("listening on http://%s\n", (*server)->address().c_str());
  if (metrics_server)
    std::printf("metrics on http://%s/metrics\n", metrics_server->address().c_str());
  std::fflush(stdout);
  std::thread metrics_thread;
  if (metrics_server) metrics_thread = std::thread([&] { metrics_server->run(); });

  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    if (finished.load()) return;
    rs::log_line(rs::LogLevel::kInfo,
                 received == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
    (*server)->stop();
  });
  (*server)->run();
  // Normally run() returns because the waiter stopped it; otherwise wake the waiter.
  finished.store(true);
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (metrics_server) {
    metrics_server->stop();
    metrics_thread.join();
  }
  return 0;
}
