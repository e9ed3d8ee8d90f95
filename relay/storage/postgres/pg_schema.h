#pragma once

#include <array>

namespace lockwell::relay_server::pg {

// The PostgreSQL schema as numbered migrations, the same versions as the SQLite schema's
// (relay/storage/sqlite/sqlite_schema.h). A relay applies the ones a database lacks, in order, each
// in the same transaction as the row that records it in lockwell_schema, under an advisory lock so
// that relays starting together on an empty database migrate it once. A database with a
// version this relay does not know is refused (it was written by a newer relay).
//
// Text columns compare byte for byte (COLLATE "C"), as SQLite's do, so every listing has the
// same order on both backends, and lower() folds ASCII letters only, as SQLite's NOCASE does.
// Membership rows carry a sequence number: rosters list people in the order they joined.
struct Migration {
  int version;
  const char* sql;
};

inline constexpr const char* kCreateVersionTable = R"sql(
CREATE TABLE IF NOT EXISTS lockwell_schema (
  version     INTEGER PRIMARY KEY,
  applied_at  TIMESTAMPTZ NOT NULL DEFAULT now()
)
)sql";

// An arbitrary constant naming the relay's migration lock among advisory locks.
inline constexpr long long kMigrationLock = 0x4c6f636b77656c6cLL;
// The write lock, next to it: held by a connection's session around every serializable write
// transaction of every relay on the database (see TxMode).
inline constexpr const char* kTakeWriteLock = "SELECT pg_advisory_lock(5507730182513192045)";
inline constexpr const char* kReleaseWriteLock = "SELECT pg_advisory_unlock(5507730182513192045)";

inline constexpr std::array kMigrations = {
    Migration{1, R"sql(
CREATE TABLE people (
  id          TEXT COLLATE "C" PRIMARY KEY,
  email       TEXT COLLATE "C" NOT NULL,
  email_key   TEXT COLLATE "C" NOT NULL UNIQUE,
  public_key  TEXT COLLATE "C" NOT NULL UNIQUE,
  name        TEXT COLLATE "C" NOT NULL DEFAULT '',
  created_at  TEXT COLLATE "C" NOT NULL
);
CREATE TABLE tokens (
  hash        BYTEA PRIMARY KEY,
  person_id   TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  created_at  TEXT COLLATE "C" NOT NULL
);
CREATE INDEX tokens_person ON tokens(person_id);
CREATE TABLE teams (
  id                          TEXT COLLATE "C" PRIMARY KEY,
  name                        TEXT COLLATE "C" NOT NULL,
  admin_person_id             TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  members_can_manage_people   BOOLEAN NOT NULL DEFAULT false,
  members_can_manage_projects BOOLEAN NOT NULL DEFAULT false,
  created_at                  TEXT COLLATE "C" NOT NULL
);
CREATE INDEX teams_admin ON teams(admin_person_id);
CREATE TABLE team_members (
  team_id             TEXT COLLATE "C" NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  person_id           TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  role                TEXT COLLATE "C" NOT NULL CHECK (role IN ('admin', 'member')),
  can_manage_people   BOOLEAN NOT NULL DEFAULT false,
  can_manage_projects BOOLEAN NOT NULL DEFAULT false,
  joined_at           TEXT COLLATE "C" NOT NULL,
  seq                 BIGINT GENERATED ALWAYS AS IDENTITY,
  PRIMARY KEY (team_id, person_id)
);
CREATE INDEX team_members_person ON team_members(person_id);
CREATE TABLE invitations (
  team_id     TEXT COLLATE "C" NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  email_key   TEXT COLLATE "C" NOT NULL,
  email       TEXT COLLATE "C" NOT NULL,
  token_hash  BYTEA NOT NULL UNIQUE,
  invited_by  TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  created_at  TEXT COLLATE "C" NOT NULL,
  expires_at  TEXT COLLATE "C" NOT NULL,
  PRIMARY KEY (team_id, email_key)
);
CREATE INDEX invitations_email ON invitations(email_key);
CREATE INDEX invitations_inviter ON invitations(invited_by);
CREATE TABLE projects (
  id                  TEXT COLLATE "C" PRIMARY KEY,
  team_id             TEXT COLLATE "C" NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  owner_person_id     TEXT COLLATE "C" NOT NULL REFERENCES people(id),
  name                TEXT COLLATE "C" NOT NULL,
  encryption_version  BIGINT NOT NULL DEFAULT 1,
  created_at          TEXT COLLATE "C" NOT NULL
);
CREATE INDEX projects_team ON projects(team_id);
CREATE INDEX projects_owner ON projects(owner_person_id);
CREATE TABLE project_members (
  project_id  TEXT COLLATE "C" NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  person_id   TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  seq         BIGINT GENERATED ALWAYS AS IDENTITY,
  PRIMARY KEY (project_id, person_id)
);
CREATE INDEX project_members_person ON project_members(person_id);
CREATE TABLE project_values (
  project_id  TEXT COLLATE "C" NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name        TEXT COLLATE "C" NOT NULL,
  ciphertext  TEXT COLLATE "C" NOT NULL,
  updated_at  TEXT COLLATE "C" NOT NULL,
  PRIMARY KEY (project_id, name)
);
)sql"},
    // Version 2: the version of a project's last membership change (value writes prepared
    // against an older one are refused), and what each value costs of the project's value-list
    // reply (value_reply_bytes; existing rows get the same sum from PostgreSQL's JSON quoting).
    Migration{2, R"sql(
ALTER TABLE projects ADD COLUMN members_version BIGINT NOT NULL DEFAULT 1;
UPDATE projects SET members_version = encryption_version;
ALTER TABLE project_values ADD COLUMN reply_bytes BIGINT NOT NULL DEFAULT 0;
UPDATE project_values SET reply_bytes =
  octet_length(to_json(name)::text) + octet_length(ciphertext) + 64;
)sql"},
};

}  // namespace lockwell::relay_server::pg
