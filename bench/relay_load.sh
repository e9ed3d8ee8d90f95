#!/usr/bin/env bash
# Relay load on loopback, measured with wrk in one sitting, side by side:
#   read mix:  authenticated GET /projects/{id}/keys of a 50-value project;
#   write mix: value PUTs and membership changes (relay_write_mix.lua), one project per wrk
#              connection;
# against one relay on SQLite, one relay on PostgreSQL, one and two relays on one PostgreSQL
# database behind an nginx load balancer, and (read mix only) nginx serving a static file as
# large as the value list. Prints a table and the ratios.
#   bench/relay_load.sh [build-dir] [seconds] [connections]
# LOCKWELL_BENCH_PIN=1 pins wrk to CPU 1 and every server (relays, PostgreSQL, nginx) to CPU 0.
# LOCKWELL_BENCH_PUTS_PER_CHANGE (9) sets the write mix: that many PUTs per membership change.
# LOCKWELL_BENCH_RELAY=PATH runs that lockwell-relay binary instead of the build's.
# LOCKWELL_BENCH_PG_OPTIONS adds PostgreSQL server settings ("-c name=value ...").
set -euo pipefail
build=${1:-build/release}
seconds=${2:-10}
connections=${3:-8}
per_change=${LOCKWELL_BENCH_PUTS_PER_CHANGE:-9}
here=$(cd "$(dirname "$0")" && pwd)
relay_bin=${LOCKWELL_BENCH_RELAY:-$(cd "$build" && pwd)/relay/lockwell-relay}
[ -x "$relay_bin" ] || { echo "relay_load: no $relay_bin (build lockwell-relay first)" >&2; exit 2; }

server_cpu=()
client_cpu=()
if [ "${LOCKWELL_BENCH_PIN:-0}" = 1 ]; then
  server_cpu=(taskset -c 0)
  client_cpu=(taskset -c 1)
fi

work=$(mktemp -d /tmp/lockwell-bench-XXXXXX)
chmod 755 "$work"  # PostgreSQL runs as nobody when this runs as root; nginx reads www/
pids=()
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
pg_folder="$work/pg"
as_postgres=()
[ "$(id -u)" = 0 ] && as_postgres=(runuser -u nobody --)
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -f "$pg_folder/data/postmaster.pid" ]; then
    "${as_postgres[@]}" "$pg_bin/pg_ctl" -D "$pg_folder/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A throwaway PostgreSQL cluster: initdb in the work folder, a Unix socket only, trust
# authentication. synchronous_commit=off matches the relay's SQLite setting
# (synchronous=NORMAL in WAL mode: a commit does not wait for the disk, a crash loses at most
# the last commits and never corrupts); fsync stays on. Everything else is PostgreSQL's default.
pg_settings="-c synchronous_commit=off -c max_connections=100 ${LOCKWELL_BENCH_PG_OPTIONS:-}"
mkdir -p "$pg_folder"
[ "$(id -u)" = 0 ] && chown nobody "$pg_folder"
pg_port=$(free_port)
"${as_postgres[@]}" "$pg_bin/initdb" -D "$pg_folder/data" -U lockwell --auth=trust -E UTF8 \
  --locale=C.UTF-8 >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log"; exit 1; }
"${server_cpu[@]}" "${as_postgres[@]}" "$pg_bin/pg_ctl" -D "$pg_folder/data" -l "$pg_folder/server.log" -w \
  -o "-k $pg_folder -p $pg_port -c listen_addresses= $pg_settings" \
  start >/dev/null
pg_base="postgresql:///%s?host=$pg_folder&port=$pg_port&user=lockwell"
# shellcheck disable=SC2059
psql "$(printf "$pg_base" postgres)" -qAt -c "CREATE DATABASE bench" >/dev/null
# shellcheck disable=SC2059
pg_url=$(printf "$pg_base" bench)

# start_relay NAME DATABASE_URL: starts a relay and sets relay_url.
start_relay() {
  "${server_cpu[@]}" "$relay_bin" --listen 127.0.0.1:0 --data-dir "$work/$1-data" --database "$2" \
    --log-level warn >"$work/$1.out" 2>"$work/$1.err" &
  pids+=("$!")
  for _ in $(seq 200); do [ -s "$work/$1.out" ] && break; sleep 0.05; done
  relay_url=$(sed -n 's/^listening on //p' "$work/$1.out")
  [ -n "$relay_url" ] || { echo "relay $1 did not start:"; cat "$work/$1.err"; exit 1; }
}
start_relay sqlite "sqlite:$work/sqlite-data/relay.sqlite3"
sqlite_url=$relay_url
start_relay pg1 "$pg_url"
pg1_url=$relay_url
start_relay pg2 "$pg_url"
pg2_url=$relay_url

echo "preparing: keys, ciphertexts (age), people, projects ..."
python3 "$here/relay_load_setup.py" "$work/data" "$connections" sqlite="$sqlite_url" pg="$pg1_url"
# As autovacuum would have on a server that has been running: table statistics for the
# planner, and no autovacuum starting in the middle of a run.
psql "$pg_url" -qAt -c "VACUUM ANALYZE" >/dev/null

# The static file: the read project's value list exactly as the relay sends it.
mkdir -p "$work/www" "$work/tmp"
# shellcheck disable=SC1091
(. "$work/data/sqlite/read.env" && curl -sf "$sqlite_url/projects/$PROJECT/keys" \
  -H "Authorization: Bearer $TOKEN" >"$work/www/keys.json")
chmod -R a+rX "$work/www"
bytes=$(stat -c %s "$work/www/keys.json")

# One nginx (one worker, keep-alive, no access log): the static file, and two load balancers
# keeping connections open to the relays: one in front of relay pg1, one in front of pg1 and pg2.
static_port=$(free_port)
lb1_port=$(free_port)
lb2_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  client_body_buffer_size 1m;
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_buffers 16 8k;
  upstream one_relay { server ${pg1_url#http://}; keepalive 32; }
  upstream two_relays { server ${pg1_url#http://}; server ${pg2_url#http://}; keepalive 32; }
  server { listen 127.0.0.1:$static_port; root $work/www; default_type application/json; }
  server { listen 127.0.0.1:$lb1_port; location / { proxy_pass http://one_relay; } }
  server { listen 127.0.0.1:$lb2_port; location / { proxy_pass http://two_relays; } }
}
CONF
"${server_cpu[@]}" nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")
sleep 0.5

# Where the CPU goes: clock ticks used by processes and their children, and by the machine.
ticks() {
  local pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] && sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}'
  done | awk '{s += $1} END {print s + 0}'
}
with_children() { local pid; for pid in "$@"; do echo "$pid"; ps -o pid= --ppid "$pid"; done; }
cpu_snapshot() {
  local postmaster
  postmaster=$(head -n 1 "$pg_folder/data/postmaster.pid")
  echo "$(ticks "${pids[0]}" "${pids[1]}" "${pids[2]}") $(ticks $(with_children "$postmaster"))" \
    "$(ticks $(with_children "${pids[3]}")) $(awk '/^cpu /{print $2+$3+$4+$7+$8+$9, $5+$6}' /proc/stat)"
}

# run NAME URL DATA [wrk arguments...]: one wrk run, its output in $work/NAME.wrk, the CPU
# ticks used meanwhile (relays, PostgreSQL, nginx, machine busy, machine idle) in NAME.cpu.
run() {
  local name=$1 url=$2 data=$3 before after
  shift 3
  echo "== $name  (load average before: $(cut -d' ' -f1-3 /proc/loadavg))"
  before=$(cpu_snapshot)
  "${client_cpu[@]}" wrk -d"${seconds}s" --timeout 10s --latency "$@" "$url" -- "$data" "$per_change" \
    | tee "$work/$name.wrk"
  after=$(cpu_snapshot)
  echo "$before $after" >"$work/$name.cpu"
  echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  sleep 2
}
read_run() {  # NAME BASE_URL BACKEND
  # shellcheck disable=SC1090
  (. "$work/data/$3/read.env" && run "$1" "$2/projects/$PROJECT/keys" - -t2 -c"$connections" \
    -H "Authorization: Bearer $TOKEN")
}
write_run() {  # NAME BASE_URL BACKEND
  run "$1" "$2" "$work/data/$3" -t"$connections" -c"$connections" -s "$here/relay_write_mix.lua"
}

echo
echo "sitting of $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, pinned: ${LOCKWELL_BENCH_PIN:-0}; $(uptime)"
echo "relay $relay_bin ($(git -C "$here" describe --always --dirty 2>/dev/null || echo '?')); PostgreSQL $("$pg_bin/postgres" -V | awk '{print $3}'): $pg_settings"
echo "read mix: value list of $bytes bytes, $connections connections, ${seconds}s each"
run read-nginx-static "http://127.0.0.1:$static_port/keys.json" - -t2 -c"$connections"
read_run read-sqlite "$sqlite_url" sqlite
read_run read-pg "$pg1_url" pg
read_run read-pg-nginx-1 "http://127.0.0.1:$lb1_port" pg
read_run read-pg-nginx-2 "http://127.0.0.1:$lb2_port" pg
echo "write mix: $per_change value PUTs per membership change, one project per connection"
write_run write-sqlite "$sqlite_url" sqlite
write_run write-pg "$pg1_url" pg
write_run write-pg-nginx-1 "http://127.0.0.1:$lb1_port" pg
write_run write-pg-nginx-2 "http://127.0.0.1:$lb2_port" pg

python3 - "$work" <<'PY'
import re, sys
work = sys.argv[1]
def parse(name):
    text = open(f"{work}/{name}.wrk").read()
    rps = float(re.search(r"Requests/sec:\s*([\d.]+)", text).group(1))
    def pct(p):
        m = re.search(rf"^\s*{p}%\s+([\d.]+)(us|ms|s)\b", text, re.M)
        return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    errors = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses:\s*(\d+)", text))
    socket = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if socket:
        errors += sum(int(x) for x in socket.groups())
    before_after = [int(x) for x in open(f"{work}/{name}.cpu").read().split()]
    delta = [a - b for a, b in zip(before_after[5:], before_after[:5])]
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    hz = 100  # USER_HZ: /proc reports CPU time in hundredths of a second
    per_request = [d / hz / requests * 1e6 for d in delta[:3]]
    rest = (delta[3] - sum(delta[:3])) / hz / requests * 1e6  # wrk, kernel, other processes
    busy = delta[3] / (delta[3] + delta[4])
    return rps, pct(50), pct(99), errors, per_request + [rest, busy]
rows = ["read-nginx-static", "read-sqlite", "read-pg", "read-pg-nginx-1", "read-pg-nginx-2",
        "write-sqlite", "write-pg", "write-pg-nginx-1", "write-pg-nginx-2"]
r = {name: parse(name) for name in rows}
print()
print(f"{'run':<20} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>7}"
      "   CPU µs per request: relays  PostgreSQL  nginx  rest; machine busy")
for name in rows:
    rps, p50, p99, errors, cpu = r[name]
    print(f"{name:<20} {rps:>10,.0f} {p50:>8.2f} {p99:>8.2f} {errors:>7}"
          f"   {cpu[0]:>26.0f} {cpu[1]:>11.0f} {cpu[2]:>6.0f} {cpu[3]:>5.0f}; {cpu[4]:.0%}")
ratio = lambda a, b: r[a][0] / r[b][0]
print()
print(f"relay (SQLite) / nginx static, reads:     {ratio('read-sqlite', 'read-nginx-static'):.2f}")
print(f"PostgreSQL / SQLite, reads, one relay:    {ratio('read-pg', 'read-sqlite'):.2f}")
print(f"two relays / one relay, reads, via nginx: {ratio('read-pg-nginx-2', 'read-pg-nginx-1'):.2f}")
print(f"PostgreSQL / SQLite, writes, one relay:   {ratio('write-pg', 'write-sqlite'):.2f}")
print(f"two relays / one relay, writes, via nginx:{ratio('write-pg-nginx-2', 'write-pg-nginx-1'):.2f}")
PY
