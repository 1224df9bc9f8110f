#!/usr/bin/env bash
# Load test of the local API beside nginx serving the same bodies from memory, on loopback,
# with wrk and keep-alive: GET /v1/folders (50 bindings) and POST /v1/model-credential (a cache
# hit). Each server (the local API host, nginx) runs pinned to SERVER_CPU and wrk to LOAD_CPU;
# the four measurements run ROUNDS times interleaved, and the median of each round's ratio
# (local API / nginx requests per second) and the median p99 are printed.
# Usage: bench/local_api/run.sh [build dir] (default build); env DURATION (5s), CONNECTIONS
# (16), THREADS (1: server worker threads and nginx workers), WRK_THREADS (1), ROUNDS (5),
# SERVER_CPU (2), LOAD_CPU (3), HOST_PROGRAM (a bench_local_api program to time instead of the one built,
# e.g. a copy kept from before a change).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
duration=${DURATION:-5s}
connections=${CONNECTIONS:-16}
threads=${THREADS:-1}
wrk_threads=${WRK_THREADS:-1}
rounds=${ROUNDS:-5}
server_cpu=${SERVER_CPU:-2}
load_cpu=${LOAD_CPU:-3}

host=${HOST_PROGRAM:-}
if [ -z "$host" ]; then
  cmake --build "$build" --target bench_local_api >"${TMPDIR:-/tmp}/bench_local_api.build.log" 2>&1 ||
    { cat "${TMPDIR:-/tmp}/bench_local_api.build.log" >&2; exit 1; }
  host=$build/bin/bench_local_api
fi
work=$(mktemp -d)
coproc HOST { taskset -c "$server_cpu" "$host" "$work" "$threads"; }
nginx_pid=""
cleanup() {
  exec {HOST[1]}>&- 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
read -r port token folder session <&"${HOST[0]}"

# nginx as this user with its own prefix, one loopback port, the same bodies kept in its
# configuration (no file is opened per request).
for f in folders credential; do
  if grep -q "[\\\$']" "$work/$f.body"; then echo "the $f body holds a character nginx would read" >&2; exit 1; fi
done
# nginx takes no configuration word over 4 KiB: a longer body is set in parts and joined.
chunks() { fold -w 3000 "$work/$1.body" | awk -v n="$1" '{printf "      set $%s_%d '"'"'%s'"'"';\n", n, NR, $0}'; }
chunk_names() { fold -w 3000 "$work/$1.body" | awk -v n="$1" '{printf "$%s_%d", n, NR}'; }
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
    location = /v1/folders {
$(chunks folders)
      return 200 '$(chunk_names folders)';
    }
    location = /v1/model-credential { return 200 '$(cat "$work/credential.body")'; }
  }
}
CONF
taskset -c "$server_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" 2>"$work/nginx/logs/stderr" &
nginx_pid=$!
nginx_up=""
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$nginx_port/v1/folders" | cmp -s - "$work/folders.body" && { nginx_up=1; break; }
  sleep 0.1
done
[ -n "$nginx_up" ] || { echo "nginx did not serve the folder list:" >&2; cat "$work/nginx/logs/stderr" >&2; exit 1; }

# Both answers must be right before they are timed.
curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/folders" | cmp -s - "$work/folders.body" ||
  { echo "the local API's folder list differs from the expected body" >&2; exit 1; }
body="{\"session\":\"$session\",\"folder\":\"$folder\"}"
curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$body" \
  "http://127.0.0.1:$port/v1/model-credential" | cmp -s - "$work/credential.body" ||
  { echo "the local API's credential answer differs from the expected body" >&2; exit 1; }

export KS_TOKEN=$token KS_SESSION=$session KS_FOLDER=$folder
# Prints "<requests per second> <p99 in microseconds>".
measure() { # url [wrk args...]
  local url=$1
  shift
  local out
  out=$(taskset -c "$load_cpu" wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "$@" "$url")
  if grep -q Non-2xx <<<"$out"; then echo "answers other than 2xx from $url" >&2; exit 1; fi
  awk '/^Requests\/sec:/ {rps=$2}
       $1 == "99%" {v=$2; u=1; if (v ~ /us$/) u=1; else if (v ~ /ms$/) u=1000; else if (v ~ /s$/) u=1000000;
                    sub(/[a-z]+$/, "", v); p99=v*u}
       END {printf "%s %.0f\n", rps, p99}' <<<"$out"
}
median() { sort -g | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

echo "wrk: $wrk_threads thread(s) on CPU $load_cpu, $connections connections, $duration, keep-alive;" \
  "servers on CPU $server_cpu, server threads / nginx workers: $threads; $rounds interleaved rounds"
declare -A rps p99
take() { # key url [wrk args...]
  local key=$1 m
  shift
  m=$(measure "$@")
  read -r "rps[$key,$round]" "p99[$key,$round]" <<<"$m"
}
for round in $(seq "$rounds"); do
  take local_get "http://127.0.0.1:$port/v1/folders" -H "Authorization: Bearer $token"
  take nginx_get "http://127.0.0.1:$nginx_port/v1/folders"
  take local_post "http://127.0.0.1:$port/v1/model-credential" -s "$root/bench/local_api/post.lua"
  take nginx_post "http://127.0.0.1:$nginx_port/v1/model-credential" -s "$root/bench/local_api/post.lua"
  printf 'round %d: GET %s / %s req/s, POST %s / %s req/s (local API / nginx)\n' "$round" \
    "${rps[local_get,$round]}" "${rps[nginx_get,$round]}" "${rps[local_post,$round]}" "${rps[nginx_post,$round]}"
done
report() { # title local nginx
  local ratio p99_local p99_nginx rps_local rps_nginx
  ratio=$(for r in $(seq "$rounds"); do awk -v a="${rps[$2,$r]}" -v b="${rps[$3,$r]}" 'BEGIN {printf "%.3f\n", a/b}'; done | median)
  rps_local=$(for r in $(seq "$rounds"); do echo "${rps[$2,$r]}"; done | median)
  rps_nginx=$(for r in $(seq "$rounds"); do echo "${rps[$3,$r]}"; done | median)
  p99_local=$(for r in $(seq "$rounds"); do echo "${p99[$2,$r]}"; done | median)
  p99_nginx=$(for r in $(seq "$rounds"); do echo "${p99[$3,$r]}"; done | median)
  printf '%-28s median ratio %5.2fx   local API %10.0f req/s p99 %6.0f us   nginx %10.0f req/s p99 %6.0f us\n' \
    "$1" "$ratio" "$rps_local" "$p99_local" "$rps_nginx" "$p99_nginx"
}
report "GET  /v1/folders" local_get nginx_get
report "POST /v1/model-credential" local_post nginx_post
