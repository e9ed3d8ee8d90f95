// lockwell-relay migrate: an SQLite relay database copied into PostgreSQL by the real command,
// checked by what relays on either database answer to the same requests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <variant>

#include "relay/storage/ids.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/relay_people.h"
#include "tests/support/relay_process.h"

namespace lockwell::relay_server::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Result of one command run: status stays -1 unless the child exited normally, and out and err
// hold everything it wrote to stdout and stderr.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, because
// both iterators then compare equal.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs lockwell-relay with args; its exit status and output.
Outcome relay_command(const fs::path& dir, std::vector<std::string> args) {
  // The binary path goes first so that it becomes argv[0] as well as the program that execv runs.
  args.insert(args.begin(), LOCKWELL_BINARY_DIR "/relay/lockwell-relay");
  std::vector<char*> argv;
  // The char pointers point into the strings owned by args, a by-value parameter that lives until
  // this function returns, so they stay valid through fork and execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Output goes to files in the test's directory. O_TRUNC below makes each run overwrite the
  // previous run's text, so a later check never sees an earlier command's words.
  const fs::path out = dir / "out.txt";
  const fs::path err = dir / "err.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // On success execv does not return, and the child becomes the relay with its stdout and stderr
    // already redirected.
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit ends the forked copy without running the test process's
    // exit handlers, and 127 marks a program that could not be started.
    _exit(127);
  }
  int status = 0;
  // Blocks until the child ends, so both files are complete when they are read.
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, which no test treats as success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
}

// Gives each test its own empty temporary directory for databases and command output, and removes
// it afterwards.
class RelayMigrate : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "lockwell-migrate-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all also deletes the SQLite databases and output files that the test left there.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Everything each person sees, through one relay: their projects with members and values,
// their teams with rosters and pending invitations.
std::string everything_seen(const std::string& base_url, const std::vector<TestPerson>& people) {
  // The raw JSON bodies are concatenated, not parsed, so any difference in content, order or
  // formatting between two relays makes the texts differ. For each person the order is: project
  // list, each project with its keys, team list, then each team's members.
  const Api a(base_url);
  std::string seen;
  for (const TestPerson& p : people) {
    const Answer projects = a.get("/projects", p.token);
    seen += projects.raw + "\n";
    for (const auto& project : projects.body["projects"]) {
      const std::string path = "/projects/" + project["id"].get<std::string>();
      seen += a.get(path, p.token).raw + "\n" + a.get(path + "/keys", p.token).raw + "\n";
    }
    const Answer teams = a.get("/teams", p.token);
    seen += teams.raw + "\n";
    for (const auto& team : teams.body["teams"]) {
      seen += a.get("/teams/" + team["id"].get<std::string>() + "/members", p.token).raw + "\n";
    }
  }
  return seen;
}

// Fills an SQLite relay through its API, records what every person sees, migrates, and requires a
// relay on PostgreSQL to answer identically.
TEST_F(RelayMigrate, CopiesEverythingOnceAndRefusesANonEmptyTarget) {
  const std::string sqlite_url = "sqlite:" + (dir_ / "relay.sqlite3").string();
  std::vector<TestPerson> people;
  {
    // The source relay lives only in this block, so it has stopped before another relay opens the
    // same file.
    test::RelayProcess source({}, sqlite_url);
    const Api a(source.base_url());
    for (const char* name : {"ann", "bob", "cai", "dee"}) {
      people.push_back(register_person(a, std::string(name) + "@example.com"));
    }
    const TestPerson& ann = people[0];
    const TestPerson& bob = people[1];
    std::string team;
    // team is overwritten on each pass, so it ends up as the team of the last project created.
    for (const char* name : {"web", "Api", "billing"}) {
      const Answer created = a.send("POST", "/projects", {{"name", name}}, ann.token);
      ASSERT_EQ(created.status, 201) << created.raw;
      team = created.body["project"]["team_id"];
    }
    // Joining order matters to rosters: cai joins before bob.
    join_team(sqlite_url, team, people[2].id);
    join_team(sqlite_url, team, bob.id);
    // Takes the third entry of Ann's project list as the project that gets Bob as a member and the
    // values.
    const std::string web = a.get("/projects", ann.token).body["projects"][2]["id"];
    ASSERT_EQ(a.send("POST", "/projects/" + web + "/members",
                     {{"person_id", bob.id}, {"expected_version", 1}, {"keys", json::object()}},
                     ann.token)
                  .status,
              200);
    // The names are deliberately out of alphabetical order, and one is not ASCII, so encode is
    // needed before it can go into the path.
    for (const char* name : {"B_KEY", "A_KEY", "é"}) {
      // The current encryption_version is read fresh before every PUT and sent as
      // expected_version.
      const std::int64_t version =
          a.get("/projects/" + web, ann.token).body["project"]["encryption_version"];
      ASSERT_EQ(
          a.send("PUT", "/projects/" + web + "/keys/" + encode(name),
                 {{"ciphertext", ciphertext_for(2)}, {"expected_version", version}}, ann.token)
              .status,
          200);
    }
    ASSERT_EQ(a.send("PATCH", "/teams/" + team, {{"members_can_manage_projects", true}}, ann.token)
                  .status,
              200);
    // The mixed-case email is later looked for verbatim in the answers, so its case has to survive
    // the copy.
    ASSERT_EQ(
        a.send("POST", "/teams/" + team + "/invites", {{"email", "New@Example.com"}}, ann.token)
            .status,
        200);
    ASSERT_EQ(a.send("POST", "/projects", {{"name", "bob's own"}}, bob.token).status, 201);
  }
  // The baseline is taken from a relay restarted on the same SQLite file, so it reflects only what
  // was stored.
  test::RelayProcess before({}, sqlite_url);
  const std::string seen_before = everything_seen(before.base_url(), people);
  before.stop();
  // Guards against comparing two empty or failing answers: the baseline must really contain a
  // value name, the invitation, Bob's project and the team flag.
  for (const char* shown :
       {"B_KEY", "New@Example.com", "bob's own", "\"members_can_manage_projects\":true"}) {
    ASSERT_NE(seen_before.find(shown), std::string::npos) << shown << " in\n" << seen_before;
  }

  const std::string target = test::PostgresCluster::shared().create_database();
  // The real binary is run as a subprocess. Its stdout must report each table's count, a sha256
  // digest and the final success sentence.
  const Outcome copied = relay_command(dir_, {"migrate", "--from", sqlite_url, "--to", target});
  ASSERT_EQ(copied.status, 0) << copied.err;
  for (const char* line : {"people           4\n", "teams            4\n", "team_members     6\n",
                           "invitations      1\n", "projects         4\n", "project_values   3\n",
                           "tokens           4\n", "project_members  5\n",
                           "digest           sha256:", "copied and verified"}) {
    EXPECT_NE(copied.out.find(line), std::string::npos) << line << " in\n" << copied.out;
  }

  test::RelayProcess after({}, target);
  // Equal text here means the PostgreSQL relay returns the same data, in the same order, as the
  // SQLite relay did.
  EXPECT_EQ(everything_seen(after.base_url(), people), seen_before);
  after.stop();

  // A second copy into the now filled database is refused and changes nothing.
  const Outcome again = relay_command(dir_, {"migrate", "--from", sqlite_url, "--to", target});
  // Exit status 1 and a "not empty" message. The people count staying at 4 shows that nothing was
  // added a second time.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  EXPECT_EQ(test::count_rows(target, "SELECT count(*) FROM people WHERE id <> ?1", ""), 4);
  test::PostgresCluster::shared().drop_database(target);
}

// Wrong or unreachable databases are refused with a sentence that never holds the password.
TEST_F(RelayMigrate, RefusesBadEndsWithoutEchoingAPassword) {
  const std::string sqlite_url = "sqlite:" + (dir_ / "relay.sqlite3").string();
  { test::RelayProcess source({}, sqlite_url); }
  // No server listens in a socket directory that does not exist, so connecting fails. The password
  // is a marker that must never appear in the output.
  const std::string unreachable =
      "postgresql://lockwell:pw-not-shown@/nodb?host=" + (dir_ / "no-server").string() + "&port=1";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Covers an unreachable target, a missing source file, PostgreSQL given as the source, and a
  // missing --to. Each case must exit non-zero with its own sentence.
  const Case cases[] = {
      {{"migrate", "--from", sqlite_url, "--to", unreachable}, "cannot connect"},
      {{"migrate", "--from", "sqlite:" + (dir_ / "missing.sqlite3").string(), "--to", unreachable},
       "does not exist"},
      {{"migrate", "--from", unreachable, "--to", sqlite_url}, "--from must be sqlite:PATH"},
      {{"migrate", "--from", sqlite_url}, "--to is required"},
  };
  for (const Case& c : cases) {
    const Outcome run = relay_command(dir_, c.args);
    EXPECT_NE(run.status, 0) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Both streams are searched, so the password may not leak through an error message or a
    // progress line.
    EXPECT_EQ(run.err.find("pw-not-shown"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("pw-not-shown"), std::string::npos) << run.out;
  }
}

// --- Large and awkward databases, written directly with SQLite ---------------------------

// Texts that COPY's text format, SQL quoting or C strings could mangle.
const std::vector<std::string> kAwkward = {
    "plain",       "it's",      "say \"hi\"",   "back\\slash", "ends in \\",
    "\\N",         "\\.",       "\\\\N",        "tab\there",   "\t",
    "new\nline",   "\n\\.\n",   "cr\rlf\r\n",   "\\x00ff",     "a\\\tb\\\nc",
    "ünïcødé ✓ 😀", "",          "NULL",         "%s %n %%",    "'; DROP TABLE people; --",
    "$1 $$ $q$",   "\\t\\n\\r", "\x01\x1f\x7f", "E'\\\\'",     "\u00a0\u2028\u2029",
};

// A ciphertext-like text of size bytes with every awkward text in it.
std::string awkward_text(std::size_t size, std::size_t seed) {
  // Generation starts at the seed's position in the awkward list, so different values interleave
  // the texts from different offsets.
  std::string text;
  text.reserve(size + 64);
  for (std::size_t i = seed; text.size() < size; ++i) {
    text += kAwkward[i % kAwkward.size()];
    text += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo";
  }
  // The text can overshoot size by a whole piece, so it is cut back. Size 0 gives an empty text,
  // because the loop never runs.
  text.resize(size);
  // A cut may have split a multi-byte character: keep the text valid UTF-8.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.pop_back();
  return text;
}

using Blob = std::vector<std::uint8_t>;
using Field = std::variant<std::string, std::int64_t, Blob>;

// Holds one connection and one transaction: the constructor begins it, every insert joins it, and
// the destructor commits and closes.
class SqliteWriter {
 public:
  explicit SqliteWriter(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("cannot open " + file.string());
    exec("BEGIN");
  }
  ~SqliteWriter() {
    exec("COMMIT");
    sqlite3_close(db_);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // Binds each field to the 1-based parameter ?N according to its variant alternative.
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the fields need not outlive the call.
  void insert(const char* sql, const std::vector<Field>& fields) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
      if (const auto* text = std::get_if<std::string>(&fields[i])) {
        // The length is passed explicitly, so bytes are stored exactly as given and not cut at a
        // NUL.
        sqlite3_bind_text(s, i + 1, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      } else if (const auto* number = std::get_if<std::int64_t>(&fields[i])) {
        sqlite3_bind_int64(s, i + 1, *number);
      } else {
        const Blob& blob = std::get<Blob>(fields[i]);
        sqlite3_bind_blob(s, i + 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      }
    }
    // Each statement is a single-row insert, so one step must finish with SQLITE_DONE. The
    // statement is finalized before the check, so it is freed on failure too.
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

Blob hash_bytes(std::size_t i) {
  Blob hash(32);
  for (std::size_t b = 0; b < hash.size(); ++b)
    hash[b] = static_cast<std::uint8_t>((i * 131 + b * 37) % 256);
  // The first two bytes hold i in little-endian order, so every i below 65536 gets a distinct
  // hash. For example, i = 300 gives 44 and 1. This keeps the 2500 token hashes unique.
  hash[0] = static_cast<std::uint8_t>(i % 256);
  hash[1] = static_cast<std::uint8_t>(i / 256);
  // A zero byte in each hash means hex or binary handling is exercised; a copy that treated hashes
  // as C strings would lose everything after byte 5.
  hash[5] = 0;  // a zero byte in every hash
  return hash;
}

std::string numbered(const char* prefix, std::size_t i) {
  char text[32];
  // Zero-padding to five digits makes text order match numeric order, so "p00002" sorts before
  // "p00010" and ORDER BY id agrees with insertion order.
  std::snprintf(text, sizeof text, "%s%05zu", prefix, i);
  return text;
}

// An SQLite relay database (the relay's own schema) with every table filled directly: the
// awkward texts in every kind of text column, memberships joined in an order unlike their
// keys', and `values` project values of varied sizes (a few far larger than COPY's pieces), the
// last one (in key order) named "~last". Answers the emails, which must never be printed.
std::vector<std::string> build_source(const fs::path& file, std::size_t values) {
  { test::RelayProcess schema({}, "sqlite:" + file.string()); }
  // The schema comes from the relay started and stopped on the file just above; this writer then
  // fills the tables directly inside a single transaction.
  SqliteWriter db(file);
  std::vector<std::string> emails;
  // One person per awkward text, so that each text appears both in an email and as a name.
  const std::size_t people = kAwkward.size();
  for (std::size_t i = 0; i < people; ++i) {
    emails.push_back("person" + std::to_string(i) + "." + kAwkward[i] + "@example.com");
    db.insert(
        "INSERT INTO people (id, email, email_key, public_key, name, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {numbered("p", i), emails.back(), "key" + emails.back(), "age1" + numbered("k", i),
         kAwkward[i], "2026-12-16T01:0" + std::to_string(i % 10) + ":00Z"});
  }
  // The 2500 tokens go to the 25 people in turn, 100 each, and kAwkward texts are reused as their
  // created_at.
  for (std::size_t i = 0; i < 2500; ++i) {
    db.insert("INSERT INTO tokens (hash, person_id, created_at) VALUES (?1, ?2, ?3)",
              {hash_bytes(i), numbered("p", i % people), kAwkward[i % people]});
  }
  constexpr std::size_t kTeams = 3;
  for (std::size_t t = 0; t < kTeams; ++t) {
    // The two permission flags are opposite for each team and alternate between teams, so both
    // values appear in both boolean columns.
    db.insert(
        "INSERT INTO teams (id, name, admin_person_id, members_can_manage_people, "
        "members_can_manage_projects, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {numbered("t", t), kAwkward[t + 3], numbered("p", t), std::int64_t(t % 2),
         std::int64_t(1 - t % 2), "2026"});
    // Joining order runs against the key order.
    for (std::size_t i = people; i-- > 0;) {
      // Because 7 and 25 share no factor, (i*7+t)%25 hits every person exactly once per team. With
      // i counting down, t = 0 starts with p00018. The last row, i = 0, is p0000t, the same person
      // as the team's admin.
      db.insert(
          "INSERT INTO team_members (team_id, person_id, role, can_manage_people, "
          "can_manage_projects, joined_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {numbered("t", t), numbered("p", (i * 7 + t) % people), i == 0 ? "admin" : "member",
           std::int64_t(i % 2), std::int64_t(i % 3 == 0), kAwkward[i]});
    }
    db.insert(
        "INSERT INTO invitations (team_id, email_key, email, token_hash, invited_by, "
        "created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {numbered("t", t), "invite" + kAwkward[t], "Invite" + kAwkward[t] + "@example.com",
         hash_bytes(100000 + t), numbered("p", t), kAwkward[t + 6], kAwkward[t + 9]});
  }
  constexpr std::size_t kProjects = 12;
  for (std::size_t j = 0; j < kProjects; ++j) {
    // members_version reaches 11e12 for j = 11, which is beyond 32 bits, so a narrowing column or
    // conversion would show.
    db.insert(
        "INSERT INTO projects (id, team_id, owner_person_id, name, encryption_version, "
        "created_at, members_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {numbered("j", j), numbered("t", j % kTeams), numbered("p", j % people),
         kAwkward[(j + 5) % people], std::int64_t(j + 1), "2026",
         std::int64_t(j * 1000000000000LL)});
    for (std::size_t i = people; i-- > 0;) {
      // Skipping rows where (i+j)%3 is 0 gives projects uneven member sets. Since 11 is coprime
      // with 25, no person is added twice to one project.
      if ((i + j) % 3 != 0) {
        db.insert("INSERT INTO project_members (project_id, person_id) VALUES (?1, ?2)",
                  {numbered("j", j), numbered("p", (i * 11 + j) % people)});
      }
    }
  }
  for (std::size_t v = 0; v < values; ++v) {
    // With values = 0 no row is written, so no "~last" row exists.
    const bool last = v + 1 == values;
    // Mostly a few KiB, every 500th value 1.5 MiB: larger than a piece and than a slice.
    const std::size_t size = v % 500 == 7 ? 1536 * 1024 : (v * 7919) % 24000;
    const std::string name = last ? "~last" : kAwkward[v % people] + "#" + std::to_string(v);
    db.insert(
        "INSERT INTO project_values (project_id, name, ciphertext, updated_at, reply_bytes) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {numbered("j", last ? kProjects - 1 : v % kProjects), name, awkward_text(size, v),
         kAwkward[(v + 1) % people], std::int64_t(size + 64)});
  }
  return emails;
}

using Table = std::vector<std::vector<std::string>>;

// Opens the file read-only, so this read can never change the source. Every column comes back as
// text, and NULL becomes "".
Table sqlite_rows(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(sql + ": " + message);
  }
  Table rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      // sqlite3_column_bytes is called after sqlite3_column_text, the order SQLite needs so that
      // the length matches the text it returned. Using that length keeps any embedded NUL.
      row.emplace_back(text == nullptr ? "" : std::string(text, sqlite3_column_bytes(s, c)));
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// Runs sql on PostgreSQL; its rows (none for a command).
Table pg_rows(const std::string& url, const std::string& sql) {
  // PQexec also accepts several statements in one string, as the trigger cases pass.
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* result = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(result);
  Table rows;
  // Rows are read only from a query result. A command such as ALTER or CREATE yields an empty
  // table.
  for (int r = 0; status == PGRES_TUPLES_OK && r < PQntuples(result); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result); ++c) {
      // PQgetlength is used so that the value is not cut at a NUL.
      row.emplace_back(PQgetvalue(result, r, c), PQgetlength(result, r, c));
    }
  }
  // The message is copied before PQfinish frees the connection that owns it.
  const std::string message = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  // The throw comes after PQclear and PQfinish, so a failing statement still releases its result
  // and connection.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    throw std::runtime_error(sql + ": " + message);
  return rows;
}

// Every column of every table, read the same way from either side, in the order the relay
// lists them (membership tables in joining order).
struct TableRead {
  const char* name;
  const char* sqlite_sql;
  const char* pg_sql;
};
// Both sides must produce identical text. Binary columns are turned into lowercase hex on each
// side, PostgreSQL booleans are cast to int to match SQLite's 0 and 1, and membership rows are
// ordered by SQLite's rowid against PostgreSQL's seq, so joining order is compared too.
const TableRead kEveryTable[] = {
    {"people", "SELECT id, email, email_key, public_key, name, created_at FROM people ORDER BY id",
     "SELECT id, email, email_key, public_key, name, created_at FROM people ORDER BY id"},
    {"tokens", "SELECT lower(hex(hash)), person_id, created_at FROM tokens ORDER BY hash",
     "SELECT encode(hash, 'hex'), person_id, created_at FROM tokens ORDER BY hash"},
    {"teams",
     "SELECT id, name, admin_person_id, members_can_manage_people, members_can_manage_projects, "
     "created_at FROM teams ORDER BY id",
     "SELECT id, name, admin_person_id, members_can_manage_people::int, "
     "members_can_manage_projects::int, created_at FROM teams ORDER BY id"},
    {"team_members",
     "SELECT team_id, person_id, role, can_manage_people, can_manage_projects, joined_at FROM "
     "team_members ORDER BY rowid",
     "SELECT team_id, person_id, role, can_manage_people::int, can_manage_projects::int, joined_at "
     "FROM team_members ORDER BY seq"},
    {"invitations",
     "SELECT team_id, email_key, email, lower(hex(token_hash)), invited_by, created_at, expires_at "
     "FROM invitations ORDER BY team_id, email_key",
     "SELECT team_id, email_key, email, encode(token_hash, 'hex'), invited_by, created_at, "
     "expires_at FROM invitations ORDER BY team_id, email_key"},
    {"projects",
     "SELECT id, team_id, owner_person_id, name, encryption_version, created_at, members_version "
     "FROM projects ORDER BY id",
     "SELECT id, team_id, owner_person_id, name, encryption_version, created_at, members_version "
     "FROM projects ORDER BY id"},
    {"project_members", "SELECT project_id, person_id FROM project_members ORDER BY rowid",
     "SELECT project_id, person_id FROM project_members ORDER BY seq"},
    {"project_values",
     "SELECT project_id, name, ciphertext, updated_at, reply_bytes FROM project_values ORDER BY "
     "project_id, name",
     "SELECT project_id, name, ciphertext, updated_at, reply_bytes FROM project_values ORDER BY "
     "project_id, name"},
};

// Sums the row counts of every table the copy writes; 0 means the target kept nothing at all.
long long target_rows(const std::string& url) {
  long long rows = 0;
  for (const TableRead& table : kEveryTable) {
    rows += test::count_rows(
        url, std::string("SELECT count(*) FROM ") + table.name + " WHERE ?1 = ''", "");
  }
  return rows;
}

// Thousands of rows, values far larger than a COPY piece, and texts full of COPY's and SQL's
// special characters arrive byte for byte, read back independently of the command's own check.
TEST_F(RelayMigrate, CopiesLargeTablesAndAwkwardTextsExactly) {
  const fs::path source = dir_ / "relay.sqlite3";
  constexpr std::size_t kValues = 3000;
  // 3000 values include six of 1.5 MiB: v % 500 == 7 holds at 7, 507, …, 2507.
  const std::vector<std::string> emails = build_source(source, kValues);
  const std::string target = test::PostgresCluster::shared().create_database();

  const Outcome copied =
      relay_command(dir_, {"migrate", "--from", "sqlite:" + source.string(), "--to", target});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_NE(copied.out.find("project_values   3000\n"), std::string::npos) << copied.out;
  EXPECT_NE(copied.out.find("tokens           2500\n"), std::string::npos) << copied.out;
  for (const TableRead& table : kEveryTable) {
    SCOPED_TRACE(table.name);
    const Table want = sqlite_rows(source, table.sqlite_sql);
    const Table got = pg_rows(target, table.pg_sql);
    ASSERT_EQ(got.size(), want.size());
    // Rows are compared one at a time, so a failure names the first differing row within the table
    // given by SCOPED_TRACE.
    for (std::size_t r = 0; r < want.size(); ++r) ASSERT_EQ(got[r], want[r]) << "row " << r;
    // One progress line per table, with its count.
    const std::string line = std::string(table.name) +
                             std::string(17 - std::string(table.name).size(), ' ') +
                             std::to_string(want.size()) + " rows copied";
    EXPECT_NE(copied.err.find(line), std::string::npos) << line << " in\n" << copied.err;
  }
  // The output says how much, never what: no email (personal data) appears.
  for (const std::string& email : emails) {
    EXPECT_EQ(copied.out.find(email), std::string::npos) << email;
    EXPECT_EQ(copied.err.find(email), std::string::npos) << email;
  }
  test::PostgresCluster::shared().drop_database(target);
}

// A target that refuses, loses or alters a row late in the largest table fails the copy with
// a reason and keeps nothing: the copy is one transaction, and the read-back catches what the
// server changed on the way.
TEST_F(RelayMigrate, AFailureMidwayLeavesTheTargetEmpty) {
  const fs::path source = dir_ / "relay.sqlite3";
  // With 800 values, "~last" is v = 799 and goes into project j00011, so each failure happens at
  // the final project_values row.
  const std::vector<std::string> emails = build_source(source, 800);
  const std::string from = "sqlite:" + source.string();
  struct Case {
    const char* target_sql;
    const char* says;
  };
  // The three targets behave differently. A CHECK constraint rejects the row, and 23514 is
  // PostgreSQL's code for a check violation. A trigger returning NULL silently skips the row, so
  // 799 of 800 arrive. A trigger appending a space alters the row, which only the digest
  // comparison detects.
  const Case cases[] = {
      {"ALTER TABLE project_values ADD CONSTRAINT refuse_last CHECK (name <> '~last')",
       "writing project_values: PostgreSQL 23514"},
      {"CREATE FUNCTION drop_last() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.name = '~last' THEN RETURN NULL; END IF; RETURN NEW; END $$; "
       "CREATE TRIGGER drop_last BEFORE INSERT ON project_values FOR EACH ROW "
       "EXECUTE FUNCTION drop_last()",
       "the target took 799 rows of 800"},
      {"CREATE FUNCTION alter_last() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.name = '~last' THEN NEW.ciphertext := NEW.ciphertext || ' '; END IF; RETURN NEW; "
       "END $$; CREATE TRIGGER alter_last BEFORE INSERT ON project_values FOR EACH ROW "
       "EXECUTE FUNCTION alter_last()",
       "differ from the source's (digest); nothing was committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const std::string target = test::PostgresCluster::shared().create_database();
    { test::RelayProcess schema({}, target); }
    pg_rows(target, c.target_sql);
    const Outcome failed = relay_command(dir_, {"migrate", "--from", from, "--to", target});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(c.says), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out.find("copied and verified"), std::string::npos) << failed.out;
    for (const std::string& email : emails)
      EXPECT_EQ(failed.err.find(email), std::string::npos) << failed.err;
    // Zero rows in every table shows the failed copy was rolled back entirely, not just stopped
    // partway.
    EXPECT_EQ(target_rows(target), 0);
    test::PostgresCluster::shared().drop_database(target);
  }
}

}  // namespace
}  // namespace lockwell::relay_server::testing
