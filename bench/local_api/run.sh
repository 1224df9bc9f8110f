#!/usr/bin/env bash
# Load test of the local API beside nginx serving the same bodies, on loopback, with wrk and
# keep-alive: GET /v1/folders (50 bindings) and POST /v1/model-credential (a cache hit).
# Usage: bench/local_api/run.sh [build dir] (default build); env DURATION (10s), CONNECTIONS
# (16), THREADS (1: server worker threads and nginx workers), WRK_THREADS (1).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-16}
threads=${THREADS:-1}
wrk_threads=${WRK_THREADS:-1}

cmake --build "$build" --target bench_local_api >"${TMPDIR:-/tmp}/bench_local_api.build.log" 2>&1 ||
  { cat "${TMPDIR:-/tmp}/bench_local_api.build.log" >&2; exit 1; }
work=$(mktemp -d)
coproc HOST { "$build/bin/bench_local_api" "$work" "$threads"; }
nginx_pid=""
cleanup() {
  exec {HOST[1]}>&- 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r port token folder session <&"${HOST[0]}"

# nginx as this user with its own prefix, one loopback port, the same bodies.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
user $(id -un) $(id -gn);
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type application/json;
    location = /v1/folders { alias $work/folders.body; }
    location = /v1/model-credential { return 200 '$(cat "$work/credential.body")'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" 2>"$work/nginx/logs/stderr" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/v1/folders" && break
  sleep 0.1
done

# Both answers must be right before they are timed.
curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/folders" | cmp -s - "$work/folders.body" ||
  { echo "the local API's folder list differs from the expected body" >&2; exit 1; }
body="{\"session\":\"$session\",\"folder\":\"$folder\"}"
curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$body" \
  "http://127.0.0.1:$port/v1/model-credential" | cmp -s - "$work/credential.body" ||
  { echo "the local API's credential answer differs from the expected body" >&2; exit 1; }

export KS_TOKEN=$token KS_SESSION=$session KS_FOLDER=$folder
measure() { # name url [wrk args...]
  local name=$1 url=$2
  shift 2
  local out
  out=$(wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$@" "$url")
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  printf '%-34s %12s req/s   p99 %8s %s\n' "$name" "$rps" "$p99" "${non2xx:+  non-2xx: $non2xx}"
}
echo "wrk: $wrk_threads thread(s), $connections connections, $duration, keep-alive; server threads / nginx workers: $threads"
measure "local API  GET  /v1/folders" "http://127.0.0.1:$port/v1/folders" -H "Authorization: Bearer $token"
measure "nginx      GET  /v1/folders" "http://127.0.0.1:$nginx_port/v1/folders"
measure "local API  POST /v1/model-credential" "http://127.0.0.1:$port/v1/model-credential" -s "$root/bench/local_api/post.lua"
measure "nginx      POST /v1/model-credential" "http://127.0.0.1:$nginx_port/v1/model-credential" -s "$root/bench/local_api/post.lua"
