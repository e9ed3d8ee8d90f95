// lockwell-relay: wires options, storage, service and HTTP server together.

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "relay/admin/commands.h"
#include "relay/http_server.h"
#include "relay/log.h"
#include "relay/mail/mail.h"
#include "relay/mail/mailer_choice.h"
#include "relay/options.h"
#include "relay/service.h"
#include "relay/storage/storage.h"

namespace rs = lockwell::relay_server;

namespace {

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
  if (argc > 1 && std::string_view(argv[1]) == "migrate")
    return rs::run_migrate_command(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == "backup") return rs::run_backup_command(argc, argv);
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

  const std::size_t workers = rs::request_workers(*options);
  auto storage = rs::open_storage(options->database_url,
                                  rs::StorageOptions{.pool_size = options->database_pool});
  rs::wipe_setting(options->database_url);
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

  auto mailer = rs::make_mailer(*options);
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
          .metrics = options->metrics_host.empty() ? nullptr : &metrics,
          .trusted_proxies = options->trusted_proxies});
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
