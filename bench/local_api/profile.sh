#!/usr/bin/env bash
# Instructions and heap allocations per request of the local API host, counted by callgrind
# (steady where wall-clock ratios are not, e.g. on a busy machine): GET /v1/folders and the
# cache-hit POST /v1/model-credential, each driven by wrk over one connection while collection
# is on. Prints "<request> <requests> <instructions per request> <allocations per request>".
# Usage: bench/local_api/profile.sh [build dir] (default build); env DURATION (3s).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
duration=${DURATION:-3s}

cmake --build "$build" --target bench_local_api >"${TMPDIR:-/tmp}/bench_local_api.build.log" 2>&1 ||
  { cat "${TMPDIR:-/tmp}/bench_local_api.build.log" >&2; exit 1; }
work=$(mktemp -d)
mkfifo "$work/in"
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/out.%p" \
  "$build/bin/bench_local_api" "$work" 1 <"$work/in" >"$work/host.out" 2>"$work/valgrind.log" &
host=$!
exec {keep}>"$work/in"
cleanup() {
  exec {keep}>&- 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 600); do [ -s "$work/host.out" ] && break; sleep 0.1; done
read -r port token folder session <"$work/host.out"
export KS_TOKEN=$token KS_SESSION=$session KS_FOLDER=$folder

# Sums the instructions and the calls into the allocator of one callgrind dump.
count() { # dump requests name
  awk -v n="$2" -v name="$3" '
    function is_alloc(f) { return f ~ /^(malloc|calloc|realloc|aligned_alloc|posix_memalign)(\x27[0-9]+)?$/ }
    # Names are compressed: "(id) name" the first time, "(id)" after.
    function named(s,   id, rest) {
      id = s; sub(/\).*/, ")", id); rest = s; sub(/^\([0-9]+\) ?/, "", rest)
      if (rest != "") names[id] = rest
      return names[id]
    }
    /^totals:/ {ir=$2}
    /^c?fn=/ {f = named(substr($0, index($0, "=") + 1)); if ($0 ~ /^cfn=/) alloc = is_alloc(f)}
    /^calls=/ {if (alloc) {split($1, c, "="); allocs += c[2]}; alloc = 0}
    END {printf "%-28s %8d requests %8.0f instructions/request %6.1f allocations/request\n", name, n, ir/n, allocs/n}' "$1"
}
profile() { # name url [wrk args...]
  local name=$1 url=$2 out n
  shift 2
  wrk -t1 -c1 -d1s "$@" "$url" >/dev/null # warm
  callgrind_control -z "$host" >/dev/null 2>&1
  callgrind_control -i on "$host" >/dev/null 2>&1
  out=$(wrk -t1 -c1 -d"$duration" "$@" "$url")
  callgrind_control -i off "$host" >/dev/null 2>&1
  if grep -q Non-2xx <<<"$out"; then echo "answers other than 2xx from $url" >&2; exit 1; fi
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  rm -f "$work"/out.*
  callgrind_control -d "$host" >/dev/null 2>&1
  sleep 1
  count "$(ls -t "$work"/out.* | head -1)" "$n" "$name"
}
profile "GET  /v1/folders" "http://127.0.0.1:$port/v1/folders" -H "Authorization: Bearer $token"
profile "POST /v1/model-credential" "http://127.0.0.1:$port/v1/model-credential" -s "$root/bench/local_api/post.lua"
