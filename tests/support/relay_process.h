#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace lockwell::test {

// A real lockwell-relay process for tests: listens on a free loopback port, keeps its data in a
// temporary folder that lives as long as this object, logs to <folder>/relay.log. Starting
// waits for the relay's "listening on http://HOST:PORT" line. Failures to start throw
// std::runtime_error (which fails the calling test). Owned by one test thread.
class RelayProcess {
 public:
  // Starts the relay at once. extra_args are appended to its command line. Without a database
  // URL, the relay gets a fresh database of the backend under test (postgres_cluster.h:
  // testing_postgres()) that lives as long as this object; with one, it uses that database (a
  // second relay on the same database).
  explicit RelayProcess(std::vector<std::string> extra_args = {}, std::string database_url = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash. Empty while stopped.
  const std::string& base_url() const { return base_url_; }
  // The relay's data folder (holds the outbox, and relay.sqlite3 under SQLite).
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // "sqlite:PATH" or "postgresql://...".
  const std::string& database_url() const { return database_url_; }
  // The SQLite file, for tests that read it directly (throws std::logic_error on PostgreSQL:
  // such tests should go through database_url()).
  std::filesystem::path database_path() const;
  // Empties the database (the relay must be stopped): the next start finds no data.
  void wipe_database();
  // Its log (stderr).
  std::filesystem::path log_path() const { return root_ / "relay.log"; }
  // The process id while running (for /proc/PID and signals), -1 while stopped.
  pid_t pid() const { return pid_; }

  // SIGTERM, then waits for the exit. Returns the exit status as waitpid reports it (0 for a
  // clean stop); no-op returning 0 when not running.
  int stop();
  // SIGKILL: the relay dies at once, whatever it was doing.
  void kill_hard();
  // Stops if running and starts again on the same data folder (the port may change).
  void restart();

 private:
  void start();

  std::vector<std::string> extra_args_;
  TempFolder folder_{"relay"};
  std::filesystem::path root_ = folder_.path();
  std::filesystem::path data_dir_ = root_ / "data";
  std::string database_url_;
  bool owns_database_ = false;
  std::string base_url_;
  pid_t pid_ = -1;
};

}  // namespace lockwell::test
