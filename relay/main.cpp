// lockwell-relay: wires options, storage, service and HTTP server together.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "relay/http_server.h"
#include "relay/log.h"
#include "relay/options.h"
#include "relay/service.h"
#include "relay/storage.h"

namespace rs = lockwell::relay_server;

int main(int argc, char** argv) {
  // Tokens pass through this process's memory; keep them out of core files.
  prctl(PR_SET_DUMPABLE, 0);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);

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

  auto storage = rs::open_storage(options->database_url);
  if (!storage) {
    std::fprintf(stderr, "lockwell-relay: database: %s\n", storage.error().detail.c_str());
    return 1;
  }
  rs::Service service(**storage);

  // Block the stop signals in every thread; one thread waits for them and stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = rs::HttpServer::bind(service, options->host, options->port);
  if (!server) {
    std::fprintf(stderr, "lockwell-relay: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("listening on http://%s\n", (*server)->address().c_str());
  std::fflush(stdout);

  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    if (finished.load()) return;
    rs::log_line(rs::LogLevel::kInfo, received == SIGINT ? "SIGINT: stopping" : "SIGTERM: stopping");
    (*server)->stop();
  });
  (*server)->run();
  // Normally run() returns because the waiter stopped it; otherwise wake the waiter.
  finished.store(true);
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
