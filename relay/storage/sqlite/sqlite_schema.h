#pragma once

#include <array>

namespace lockwell::relay_server::sqlite {

// The SQLite schema as numbered migrations (the same versions as
// relay/storage/postgres/pg_schema.h). The version a database has reached is its PRAGMA
// user_version; a relay applies the migrations above it in order, in one transaction with the new
// user_version. Databases written before migrations were numbered are at version 1, which is the
// schema as it was then.
//
// Version 1: teams, roles, permissions and invitations are part of it from the start so that
// later features add rules, not migrations. Every person-owned row goes away with its person
// (ON DELETE CASCADE), every project row with its project, every team row with its team.
struct Migration {
  int version;
  const char* sql;
};

inline constexpr const char* kVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS people (
  id          TEXT PRIMARY KEY,
  email       TEXT NOT NULL,
  email_key   TEXT NOT NULL UNIQUE,
  public_key  TEXT NOT NULL UNIQUE,
  name        TEXT NOT NULL DEFAULT '',
  created_at  TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  hash        BLOB PRIMARY KEY,
  person_id   TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  created_at  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS tokens_person ON tokens(person_id);
CREATE TABLE IF NOT EXISTS teams (
  id                          TEXT PRIMARY KEY,
  name                        TEXT NOT NULL,
  admin_person_id             TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  members_can_manage_people   INTEGER NOT NULL DEFAULT 0,
  members_can_manage_projects INTEGER NOT NULL DEFAULT 0,
  created_at                  TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS team_members (
  team_id             TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  person_id           TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  role                TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  can_manage_people   INTEGER NOT NULL DEFAULT 0,
  can_manage_projects INTEGER NOT NULL DEFAULT 0,
  joined_at           TEXT NOT NULL,
  PRIMARY KEY (team_id, person_id)
);
CREATE INDEX IF NOT EXISTS team_members_person ON team_members(person_id);
CREATE TABLE IF NOT EXISTS invitations (
  team_id     TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  email_key   TEXT NOT NULL,
  email       TEXT NOT NULL,
  token_hash  BLOB NOT NULL UNIQUE,
  invited_by  TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  created_at  TEXT NOT NULL,
  expires_at  TEXT NOT NULL,
  PRIMARY KEY (team_id, email_key)
);
CREATE INDEX IF NOT EXISTS invitations_email ON invitations(email_key);
CREATE TABLE IF NOT EXISTS projects (
  id                  TEXT PRIMARY KEY,
  team_id             TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  owner_person_id     TEXT NOT NULL REFERENCES people(id),
  name                TEXT NOT NULL,
  encryption_version  INTEGER NOT NULL DEFAULT 1,
  created_at          TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_members (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  person_id   TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  PRIMARY KEY (project_id, person_id)
);
CREATE INDEX IF NOT EXISTS project_members_person ON project_members(person_id);
CREATE TABLE IF NOT EXISTS project_values (
  project_id  TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name        TEXT NOT NULL,
  ciphertext  TEXT NOT NULL,
  updated_at  TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
);
)sql";

// Version 2: the version of a project's last membership change (value writes prepared against
// an older one are refused), and what each value costs of the project's value-list reply
// (value_reply_bytes; existing rows get the same sum from SQLite's own JSON quoting).
inline constexpr const char* kVersion2 = R"sql(
ALTER TABLE projects ADD COLUMN members_version INTEGER NOT NULL DEFAULT 1;
UPDATE projects SET members_version = encryption_version;
ALTER TABLE project_values ADD COLUMN reply_bytes INTEGER NOT NULL DEFAULT 0;
UPDATE project_values SET reply_bytes =
  length(CAST(json_quote(name) AS BLOB)) + length(CAST(ciphertext AS BLOB)) + 64;
)sql";

inline constexpr std::array kMigrations = {Migration{1, kVersion1}, Migration{2, kVersion2}};

}  // namespace lockwell::relay_server::sqlite
