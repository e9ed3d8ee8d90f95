/*
 * Runs a throwaway PostgreSQL server for tests and offers helpers for the database under test. The
 * default constructor makes a temporary folder, picks a port, and runs initdb and then pg_ctl
 * start through run_server_program, which wraps each program in runuser when the process is root.
 * An object made by attach() only wraps a folder and port read from a state file and is not owned,
 * so its destructor leaves the server running. shared() picks one cluster per process on first
 * use; admin() opens a new libpq connection to the "postgres" database for each statement, and
 * create_database and drop_database go through it.
 */
#include "tests/support/postgres_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/tcp_client.h"

namespace lockwell::test {
namespace {

constexpr const char* kRole = "lockwell";

// The folder of initdb and pg_ctl: $LOCKWELL_TEST_PG_BINDIR, else the newest
// /usr/lib/postgresql/N/bin.
std::filesystem::path server_bin_dir() {
  // A non-empty environment variable wins over the search below.
  if (const char* dir = std::getenv("LOCKWELL_TEST_PG_BINDIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::vector<std::filesystem::path> found;
  // With ec, a missing /usr/lib/postgresql just yields no entries and ends in the error below
  // instead of throwing from the iterator.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (std::filesystem::exists(entry.path() / "bin" / "initdb"))
      found.push_back(entry.path() / "bin");
  }
  if (found.empty()) {
    throw std::runtime_error(
        "PostgreSQL server programs not found (install the postgresql package: "
        "scripts/install-deps)");
  }
  // Sorts by the version folder's number, not as text: with folders 9 and 16 a text sort would
  // pick 9, this picks 16.
  std::ranges::sort(found, [](const auto& a, const auto& b) {
    return std::stoi(a.parent_path().filename().string()) <
           std::stoi(b.parent_path().filename().string());
  });
  return found.back();
}

bool running_as_root() { return geteuid() == 0; }

// Runs a server program, as "nobody" when this process is root. Throws when it fails.
void run_server_program(std::vector<std::string> args, const std::filesystem::path& log) {
  if (running_as_root()) {
    const char* runuser =
        std::filesystem::exists("/usr/sbin/runuser") ? "/usr/sbin/runuser" : "/sbin/runuser";
    // After this insertion args[0] is runuser and the server program moves to args[4], which is
    // why the error message below picks that index.
    args.insert(args.begin(), {runuser, "-u", "nobody", "--"});
  }
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive until execv has copied them in the
  // child.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child appends its stdout and stderr to the log; if the log cannot be opened, the
    // inherited outputs are kept.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A nonzero exit or a death by signal throws with at most the last 2000 characters of the log;
  // since the log is only appended to, its tail belongs to this run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    throw std::runtime_error(args[running_as_root() ? 4 : 0] + " failed:\n" + text);
  }
}

// "lw_" plus 16 lowercase hex digits makes a 19-character name that is usable unquoted in CREATE
// DATABASE.
std::string random_name() {
  std::random_device random;
  std::string name = "lw_";
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) name.push_back(kHex[random() % 16]);
  return name;
}

// The database a URL of this cluster names: the path part up to "?".
std::string database_of(const std::string& url) {
  const auto start = url.find(":///");
  if (start == std::string::npos) throw std::runtime_error("not a test cluster URL");
  const auto end = url.find('?', start);
  return url.substr(start + 4, end - start - 4);
}

}  // namespace

PostgresCluster::PostgresCluster() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lockwell-pg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  port_ = free_port();
  // The folder is handed to nobody because initdb, run as nobody below, must create data inside
  // it.
  if (running_as_root()) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      throw std::runtime_error("cannot hand the cluster folder to the user nobody");
    }
  }
  // --no-sync skips flushing the new files to disk, which only matters across a crash.
  run_server_program({(server_bin_dir() / "initdb").string(), "-D", (folder_ / "data").string(),
                      "-U", kRole, "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"},
                     folder_ / "initdb.log");
  start();
}

// running_ is true because an attached cluster is assumed up, so an explicit stop() really runs
// pg_ctl stop; owned_ false keeps the destructor away.
PostgresCluster::PostgresCluster(Attach, std::filesystem::path folder, int port)
    : folder_(std::move(folder)), port_(port), owned_(false), running_(true) {}

PostgresCluster::~PostgresCluster() {
  // Only a cluster this object owns is stopped and removed; stop()'s exceptions are swallowed
  // because a destructor must not throw.
  if (!owned_) return;
  try {
    stop();
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

// -k puts the Unix socket in folder_ and an empty listen_addresses opens no TCP listener; -w makes
// pg_ctl wait until the server accepts connections.
void PostgresCluster::start() {
  // fsync off: a test cluster trades durability across power loss for speed.
  const std::string options = "-k " + folder_.string() + " -p " + std::to_string(port_) +
                              " -c listen_addresses= -c fsync=off -c full_page_writes=off"
                              " -c max_connections=300";
  run_server_program({(server_bin_dir() / "pg_ctl").string(), "-D", (folder_ / "data").string(),
                      "-o", options, "-l", (folder_ / "server.log").string(), "-w", "start"},
                     folder_ / "pg_ctl.log");
  running_ = true;
}

void PostgresCluster::stop() {
  if (!running_) return;
  // Cleared before pg_ctl runs, so a stop that throws is not tried again by the destructor.
  running_ = false;
  run_server_program({(server_bin_dir() / "pg_ctl").string(), "-D", (folder_ / "data").string(),
                      "-m", "fast", "-w", "stop"},
                     folder_ / "pg_ctl.log");
}

std::string PostgresCluster::url(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + folder_.string() +
         "&port=" + std::to_string(port_) + "&user=" + kRole;
}

void PostgresCluster::admin(const std::string& sql) const {
  // connect_timeout=5 bounds how long a stopped or unreachable cluster takes to fail.
  const std::string admin_url = url("postgres") + "&connect_timeout=5";
  PGconn* conn = PQconnectdb(admin_url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot reach the test cluster: " + message);
  }
  PGresult* result = PQexec(conn, sql.c_str());
  // Both result kinds count as success, so a query such as SELECT 1 passes as well as a command.
  const bool ok =
      PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
  // The message is copied before PQfinish frees the connection that owns it.
  const std::string message = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!ok) throw std::runtime_error(sql + ": " + message);
}

std::string PostgresCluster::create_database() {
  const std::string name = random_name();
  admin("CREATE DATABASE " + name);
  return url(name);
}

void PostgresCluster::drop_database(const std::string& database_url, bool recreate) {
  const std::string name = database_of(database_url);
  // IF EXISTS makes a repeated drop harmless, and WITH (FORCE) ends other sessions that would
  // otherwise block the drop.
  admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  if (recreate) admin("CREATE DATABASE " + name);
}

void PostgresCluster::save_state(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::trunc);
  // The state file is two lines, folder then port, the layout attach() reads back.
  out << folder_.string() << '\n' << port_ << '\n';
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::unique_ptr<PostgresCluster> PostgresCluster::attach(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string folder;
  int port = 0;
  // A missing file, a missing or non-numeric port, or an empty folder line all throw.
  if (!std::getline(in, folder) || !(in >> port) || folder.empty()) {
    throw std::runtime_error("no running test cluster described by " + file.string() +
                             " (lockwell-test-postgres start did not run or failed)");
  }
  return std::unique_ptr<PostgresCluster>(new PostgresCluster(Attach{}, folder, port));
}

PostgresCluster& PostgresCluster::shared() {
  // A function-local static is built once even under concurrent first calls, and is destroyed at
  // process exit, which stops and removes a cluster started here.
  static std::unique_ptr<PostgresCluster> cluster = []() -> std::unique_ptr<PostgresCluster> {
    if (const char* state = std::getenv("LOCKWELL_TEST_POSTGRES");
        state != nullptr && *state != '\0') {
      auto attached = attach(state);
      attached->admin("SELECT 1");  // fails the test now when it is not running
      return attached;
    }
    // The cluster of a ctest run (its state file sits in the build folder); a test started by
    // hand, or a state file left by an interrupted run, gets a cluster of its own.
    const std::filesystem::path state = LOCKWELL_BINARY_DIR "/test-postgres.state";
    // A state file left by an interrupted run fails attach() or SELECT 1 and falls through to a
    // cluster of this process's own.
    if (std::filesystem::exists(state)) {
      try {
        auto attached = attach(state);
        attached->admin("SELECT 1");
        return attached;
      } catch (const std::exception&) {
      }
    }
    return std::make_unique<PostgresCluster>();
  }();
  return *cluster;
}

bool testing_postgres() {
  // Any value other than exactly "postgresql", or no variable at all, selects SQLite.
  const char* backend = std::getenv("LOCKWELL_TEST_BACKEND");
  return backend != nullptr && std::string_view(backend) == "postgresql";
}

std::string fresh_database_url(const std::filesystem::path& folder) {
  // Each PostgreSQL call creates a new, randomly named database, so tests do not share tables.
  if (testing_postgres()) return PostgresCluster::shared().create_database();
  return "sqlite:" + (folder / "relay.sqlite3").string();
}

long long count_rows(const std::string& database_url, const std::string& sql,
                     const std::string& parameter) {
  if (database_url.starts_with("sqlite:")) {
    // Skips the 7 characters of "sqlite:"; the file is opened read-only.
    const std::string path = database_url.substr(7);
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      // Binds the parameter to the ?1 slot; SQLITE_TRANSIENT makes SQLite keep its own copy of the
      // text.
      sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
    }
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_finalize(statement);
    sqlite3_close(db);
    // count stays -1 after any failure to open, prepare or step, and that raises the error.
    if (count < 0) throw std::runtime_error(sql + ": " + message);
    return count;
  }
  std::string pg_sql = sql;
  // libpq numbers parameters $1, so "WHERE id = ?1" becomes "WHERE id = $1".
  for (auto at = pg_sql.find("?1"); at != std::string::npos; at = pg_sql.find("?1")) {
    pg_sql.replace(at, 2, "$1");
  }
  PGconn* conn = PQconnectdb(database_url.c_str());
  const char* values[] = {parameter.c_str()};
  PGresult* result = PQexecParams(conn, pg_sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
  long long count = -1;
  // Exactly one row is expected; its text value is converted with atoll.
  if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
    count = std::atoll(PQgetvalue(result, 0, 0));
  }
  const std::string message = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (count < 0) throw std::runtime_error(pg_sql + ": " + message);
  return count;
}

}  // namespace lockwell::test
