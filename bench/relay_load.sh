#!/usr/bin/env bash
# Load comparison on loopback: an authenticated GET /projects/{id}/keys of a 50-value project
# from lockwell-relay against nginx serving a static file of the same size, both with
# keep-alive, measured with wrk in the same sitting.
#   bench/relay_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
build=${1:-build/release}
seconds=${2:-10}
connections=${3:-8}
relay_bin="$build/relay/lockwell-relay"
work=$(mktemp -d)
relay_pid=""
nginx_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$relay_bin" --listen 127.0.0.1:0 --data-dir "$work/data" --log-level warn >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 100); do [ -s "$work/relay.out" ] && break; sleep 0.05; done
relay=$(sed -n 's/^listening on //p' "$work/relay.out")

age-keygen -o "$work/key.txt" 2>/dev/null
public_key=$(age-keygen -y "$work/key.txt")
token=$(curl -s -X POST "$relay/people" -d "{\"email\":\"bench@example.com\",\"public_key\":\"$public_key\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
project=$(curl -s -X POST "$relay/projects" -H "Authorization: Bearer $token" -d '{"name":"bench"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["project"]["id"])')
# Every value is prepared against the new project's only member, at its first version.
for i in $(seq -w 1 50); do
  ciphertext=$(printf 'postgres://user:secret-%s@db.internal:5432/app' "$i" | age -r "$public_key" | base64 -w0)
  curl -sf -o /dev/null -X PUT "$relay/projects/$project/keys/VALUE_$i" \
    -H "Authorization: Bearer $token" -d "{\"ciphertext\":\"$ciphertext\",\"expected_version\":1}"
done
curl -sf "$relay/projects/$project/keys" -H "Authorization: Bearer $token" >"$work/keys.json"
bytes=$(stat -c %s "$work/keys.json")

mkdir -p "$work/www"
chmod 755 "$work" "$work/www"
cp "$work/keys.json" "$work/www/keys.json"
chmod 644 "$work/www/keys.json"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  keepalive_timeout 65;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/www; default_type application/json; }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 0.5

echo "value list: $bytes bytes, $connections connections, ${seconds}s each, $(nproc) cores"
echo "== lockwell-relay GET /projects/{id}/keys"
wrk -t2 -c"$connections" -d"${seconds}s" --latency -H "Authorization: Bearer $token" \
  "$relay/projects/$project/keys" | tee "$work/relay.wrk"
echo "== nginx static file of the same size"
wrk -t2 -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$nginx_port/keys.json" | tee "$work/nginx.wrk"

rps() { sed -n 's/^Requests\/sec: *//p' "$1"; }
p99() { awk '$1=="99%"{print $2}' "$1"; }
echo
echo "relay: $(rps "$work/relay.wrk") req/s, p99 $(p99 "$work/relay.wrk")"
echo "nginx: $(rps "$work/nginx.wrk") req/s, p99 $(p99 "$work/nginx.wrk")"
python3 -c "print('ratio relay/nginx: %.2f' % ($(rps "$work/relay.wrk") / $(rps "$work/nginx.wrk")))"
