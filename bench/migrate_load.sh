#!/usr/bin/env bash
# lockwell-relay migrate on a large relay database: wall time and peak RSS of the migrate
# process, side by side for one or more relay binaries, in one sitting.
#   bench/migrate_load.sh [MiB] [label=relay-binary ...]
# Builds an SQLite relay database holding about MiB (default 500) of ciphertext, shaped like a
# busy relay's: 40% in projects of about 10 MiB (400 values of 25 KiB), the rest in projects
# of 60 values of about 2.5 KiB; per 500 MiB, 20,000 people with 40,000 tokens, 2,000 teams of
# 10, 2,000 invitations, about 5 members per project. Then migrates it with each binary
# (default: current=build/release/relay/lockwell-relay) into a fresh database of a throwaway
# PostgreSQL cluster (initdb in a temporary folder, Unix socket only), dropping it after.
# Needs python3 (sqlite3 and resource modules: no sqlite3 or time package).
set -euo pipefail
mib=${1:-500}
shift || true
binaries=("$@")
[ "${#binaries[@]}" -gt 0 ] || binaries=("current=build/release/relay/lockwell-relay")
for entry in "${binaries[@]}"; do
  bin=${entry#*=}
  [ -x "$bin" ] || { echo "migrate_load: no $bin (build lockwell-relay first)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/lockwell-bench-migrate-XXXXXX)
chmod 755 "$work"  # PostgreSQL runs as nobody when this runs as root
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
pg_folder="$work/pg"
as_postgres=()
[ "$(id -u)" = 0 ] && as_postgres=(runuser -u nobody --)
relay_pid=
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; fi
  if [ -f "$pg_folder/data/postmaster.pid" ]; then
    "${as_postgres[@]}" "$pg_bin/pg_ctl" -D "$pg_folder/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The cluster: PostgreSQL's defaults, a Unix socket only, trust authentication.
mkdir -p "$pg_folder"
[ "$(id -u)" = 0 ] && chown nobody "$pg_folder"
pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${as_postgres[@]}" "$pg_bin/initdb" -D "$pg_folder/data" -U lockwell --auth=trust -E UTF8 \
  --locale=C.UTF-8 >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log"; exit 1; }
"${as_postgres[@]}" "$pg_bin/pg_ctl" -D "$pg_folder/data" -l "$pg_folder/server.log" -w \
  -o "-k $pg_folder -p $pg_port -c listen_addresses=" start >/dev/null
pg_base="postgresql:///%s?host=$pg_folder&port=$pg_port&user=lockwell"

# The source: the relay creates its schema on the first start; the rows are then written by
# SQLite itself (recursive selects), random hex standing in for armored ciphertext.
source="$work/relay.sqlite3"
first=${binaries[0]#*=}
"$first" --listen 127.0.0.1:0 --data-dir "$work/relay-data" --database "sqlite:$source" \
  --log-level warn >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 200); do [ -s "$work/relay.out" ] && break; sleep 0.05; done
kill "$relay_pid"
wait "$relay_pid" 2>/dev/null || true
relay_pid=
[ -s "$source" ] || { echo "migrate_load: the relay made no database:"; cat "$work/relay.err"; exit 1; }

echo "preparing: an SQLite relay database with about $mib MiB of ciphertext ..."
python3 - "$source" "$mib" <<'PY'
import sqlite3, sys
path, mib = sys.argv[1], int(sys.argv[2])
scale = mib / 500
people, teams = max(10, int(20000 * scale)), max(1, int(2000 * scale))
large = max(1, int(mib * 0.4 / 10))                  # ~10 MiB projects: 400 values of 25 KiB
small = max(1, int(mib * 0.6 * 1024 / 150))          # ~150 KiB projects: 60 values of ~2.5 KiB
db = sqlite3.connect(path)
db.execute("PRAGMA journal_mode=WAL")
def run(sql, **args):
    db.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < :count - 1) "
               + sql, args)
run("INSERT INTO people (id, email, email_key, public_key, name, created_at) "
    "SELECT printf('p%08d', i), printf('Person.%d@example.com', i), printf('person.%d@example.com', i), "
    "'age1' || lower(hex(randomblob(29))), printf('Person %d', i), '2026-12-01T10:00:00Z' FROM n",
    count=people)
run("INSERT INTO tokens (hash, person_id, created_at) "
    "SELECT randomblob(32), printf('p%08d', i % :people), '2026-12-01T10:00:00Z' FROM n",
    count=2 * people, people=people)
run("INSERT INTO teams (id, name, admin_person_id, members_can_manage_people, "
    "members_can_manage_projects, created_at) "
    "SELECT printf('t%08d', i), printf('Team %d', i), printf('p%08d', i * 10 % :people), i % 2, 0, "
    "'2026-12-01T10:00:00Z' FROM n", count=teams, people=people)
run("INSERT INTO team_members (team_id, person_id, role, can_manage_people, can_manage_projects, "
    "joined_at) SELECT printf('t%08d', i / 10), printf('p%08d', i % :people), "
    "CASE WHEN i % 10 = 0 THEN 'admin' ELSE 'member' END, 0, i % 3 = 0, '2026-12-01T10:00:00Z' "
    "FROM n", count=10 * teams, people=people)
run("INSERT INTO invitations (team_id, email_key, email, token_hash, invited_by, created_at, "
    "expires_at) SELECT printf('t%08d', i), printf('new.%d@example.com', i), "
    "printf('New.%d@example.com', i), randomblob(32), printf('p%08d', i * 10 % :people), "
    "'2026-12-01T10:00:00Z', '2026-12-08T10:00:00Z' FROM n", count=teams, people=people)
projects = large + small
run("INSERT INTO projects (id, team_id, owner_person_id, name, encryption_version, created_at, "
    "members_version) SELECT printf('j%08d', i), printf('t%08d', i % :teams), "
    "printf('p%08d', i % :teams * 10 % :people), printf('project %d', i), 3, "
    "'2026-12-01T10:00:00Z', 3 FROM n", count=projects, teams=teams, people=people)
run("INSERT INTO project_members (project_id, person_id) SELECT printf('j%08d', i / 5), "
    "printf('p%08d', (i / 5 % :teams * 10 + i % 5) % :people) FROM n",
    count=5 * projects, teams=teams, people=people)
run("INSERT INTO project_values (project_id, name, ciphertext, updated_at, reply_bytes) "
    "SELECT printf('j%08d', i / 400), printf('VALUE_%d', i % 400), v, '2026-12-01T10:00:00Z', "
    "length(v) + 80 FROM (SELECT i, substr(hex(randomblob(12800)), 1, 25600) AS v FROM n)",
    count=400 * large)
run("INSERT INTO project_values (project_id, name, ciphertext, updated_at, reply_bytes) "
    "SELECT printf('j%08d', :large + i / 60), printf('VALUE_%d', i % 60), v, "
    "'2026-12-01T10:00:00Z', length(v) + 80 "
    "FROM (SELECT i, substr(hex(randomblob(2600)), 1, 1536 + abs(random()) % 2048) AS v FROM n)",
    count=60 * small, large=large)
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
total, values = db.execute("SELECT sum(length(ciphertext)), count(*) FROM project_values").fetchone()
print(f"  {values} values, {total / 2**20:.0f} MiB of ciphertext in {projects} projects, "
      f"{people} people")
PY
echo "  the SQLite file: $(( $(stat -c %s "$source") / 1048576 )) MiB"

# migrate_with BINARY DATABASE_URL: runs it, prints "wall_seconds cpu_seconds peak_rss_kib
# exit_status" (cpu: the migrate process's user and system time; the rest of the wall time is
# PostgreSQL's and SQLite's reading from disk).
migrate_with() {
  python3 - "$1" "$2" "$source" "$work/migrate.out" "$work/migrate.err" <<'PY'
import resource, subprocess, sys, time
binary, target, source, out, err = sys.argv[1:]
start = time.monotonic()
with open(out, "w") as o, open(err, "w") as e:
    status = subprocess.call([binary, "migrate", "--from", "sqlite:" + source, "--to", target],
                             stdout=o, stderr=e)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.1f} {usage.ru_utime + usage.ru_stime:.1f} {usage.ru_maxrss} {status}")
PY
}

printf '\n%-12s %10s %10s %16s\n' binary "wall (s)" "cpu (s)" "peak RSS (MiB)"
n=0
for entry in "${binaries[@]}"; do
  label=${entry%%=*}
  bin=${entry#*=}
  n=$((n + 1))
  # shellcheck disable=SC2059
  psql "$(printf "$pg_base" postgres)" -qAt -c "CREATE DATABASE migrate_$n" >/dev/null
  # shellcheck disable=SC2059
  target=$(printf "$pg_base" "migrate_$n")
  read -r wall cpu rss status < <(migrate_with "$bin" "$target")
  if [ "$status" != 0 ]; then
    echo "$label: migrate failed ($status):"
    cat "$work/migrate.err"
    exit 1
  fi
  printf '%-12s %10s %10s %16s\n' "$label" "$wall" "$cpu" "$((rss / 1024))"
  sed 's/^/    /' "$work/migrate.err"
  # shellcheck disable=SC2059
  psql "$(printf "$pg_base" postgres)" -qAt -c "DROP DATABASE migrate_$n" >/dev/null
done
