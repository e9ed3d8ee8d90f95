/*
 * Runs the relay binary as a child process and hands tests its address. The constructor picks a
 * fresh database when none is given and marks it owned, then calls start, which forks, points the
 * child's stdout at a pipe and its stderr at the log, and blocks until the first stdout line names
 * the listening URL. stop and kill_hard both reap the child and clear pid_ and base_url_ together,
 * so an empty base_url means no process. restart reuses the same data folder and database URL, so
 * data survives it unless wipe_database runs between stop and start.
 */
#include "tests/support/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/postgres_cluster.h"

namespace lockwell::test {
namespace {

// A set but empty LOCKWELL_RELAY_BIN counts as unset, so the build-tree path is used.
std::string relay_binary() {
  if (const char* bin = std::getenv("LOCKWELL_RELAY_BIN"); bin != nullptr && *bin != '\0') {
    return bin;
  }
  return LOCKWELL_BINARY_DIR "/relay/lockwell-relay";
}

// Reads one line from fd, waiting at most timeout in total.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once and rechecked on every pass, so a poll timeout or a poll error only
  // loops back here until the total wait runs out. Bytes are read one at a time so nothing after
  // the newline is taken from the pipe. A read of 0 means the child's stdout closed, which covers
  // a failed execv.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("lockwell-relay did not start in time");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("lockwell-relay exited before it was listening");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

// data_dir_ is declared before database_url_, so it is already set when fresh_database_url
// receives it here.
RelayProcess::RelayProcess(std::vector<std::string> extra_args, std::string database_url)
    : extra_args_(std::move(extra_args)), database_url_(std::move(database_url)) {
  if (database_url_.empty()) {
    database_url_ = fresh_database_url(data_dir_);
    owns_database_ = true;
  }
  start();
}

// The relay is stopped first so it no longer holds the database when it is dropped. Only an owned
// PostgreSQL database is dropped, and errors are swallowed because a destructor must not throw.
RelayProcess::~RelayProcess() {
  stop();
  if (owns_database_ && database_url_.starts_with("postgres")) {
    try {
      PostgresCluster::shared().drop_database(database_url_);
    } catch (...) {
    }
  }
}

std::filesystem::path RelayProcess::database_path() const {
  if (!database_url_.starts_with("sqlite:")) {
    throw std::logic_error("the relay's database is not an SQLite file");
  }
  // Seven is the length of "sqlite:", so "sqlite:/tmp/r/relay.sqlite3" gives
  // "/tmp/r/relay.sqlite3".
  return database_url_.substr(7);
}

void RelayProcess::wipe_database() {
  if (database_url_.starts_with("sqlite:")) {
    const std::string path = database_url_.substr(7);
    // The WAL and shared-memory files go too, so the next start cannot pick up leftover pages. A
    // missing file is not an error for std::filesystem::remove.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  } else {
    PostgresCluster::shared().drop_database(database_url_, /*recreate=*/true);
  }
}

// waitpid reaps the killed child so no zombie is left; the status is discarded.
void RelayProcess::kill_hard() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  base_url_.clear();
}

void RelayProcess::start() {
  int out[2];
  // O_CLOEXEC keeps the pipe's original descriptors out of the exec'd relay; only the dup2 copy on
  // stdout survives exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string log = log_path().string();
  // Port 0 lets the system pick a free port, which the relay then reports on its first line.
  std::vector<std::string> args = {relay_binary(),     "--listen",   "127.0.0.1:0", "--data-dir",
                                   data_dir_.string(), "--database", database_url_};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  // argv is built before fork so the child only calls dup2, open and execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // If the log cannot be opened, the child keeps the parent's stderr.
    if (err >= 0) dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    // _exit skips the parent's destructors and atexit handlers in the copied process. Exiting
    // closes the pipe, so read_line throws its "exited before it was listening" error.
    _exit(127);
  }
  // The parent must drop its write end, or the pipe never reaches end-of-file when the child dies.
  close(out[1]);
  pid_ = pid;
  std::string line;
  try {
    line = read_line(out[0], std::chrono::seconds(15));
  } catch (...) {
    close(out[0]);
    // stop() terminates and reaps the child before the error propagates.
    stop();
    throw;
  }
  close(out[0]);
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix)) {
    stop();
    throw std::runtime_error("unexpected first line from lockwell-relay: " + line);
  }
  base_url_ = line.substr(prefix.size());
}

int RelayProcess::stop() {
  if (pid_ < 0) return 0;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  base_url_.clear();
  return status;
}

void RelayProcess::restart() {
  stop();
  start();
}

}  // namespace lockwell::test
