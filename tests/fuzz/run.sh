#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address sanitizer) in a build folder of their own and
# runs each for a while, from its seeds in tests/fuzz/seeds/<target>/ and a corpus kept in that
# folder. Exits non-zero when a target finds a crash, a leak or a time-out, naming each, and when
# a target's own harness fails (a socket it cannot open), which it names apart.
# Usage: tests/fuzz/run.sh [seconds per target (180)] [build dir (build-fuzz)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-180}
build=${2:-$root/build-fuzz}
targets=(folders_json ask_body chrome_body grant_answer local_api_request loopback_request)

# Line tables are all that a finding's stack trace needs: full debug information makes each
# file take a fifth to a half longer to compile.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKS_FUZZ=ON -DKS_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

findings=$build/fuzz-findings
mkdir -p "$findings"
found=()
harness=()
for t in "${targets[@]}"; do
  echo "== fuzz_$t for ${seconds}s"
  mkdir -p "$build/corpus/$t"
  log=$findings/$t.log
  # New inputs go to the first folder only; the seeds are read. An input that runs for more than
  # 10 s is a time-out (libFuzzer's own limit, 20 minutes, would outlast the run).
  status=0
  ASAN_OPTIONS=detect_leaks=1 "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" "$build/corpus/$t" "$root/tests/fuzz/seeds/$t" \
    >"$log" 2>&1 || status=$?
  # Only the lines a person reads here; the status decides.
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE)|ERROR|SUMMARY|Test unit written" \
    "$log" || true
  # A target whose own harness failed (tests/fuzz/harness.hpp) ends with status 71: no finding.
  if [ "$status" -eq 71 ]; then
    harness+=("fuzz_$t: $(grep -m1 '^fuzz harness failure' "$log" || echo "exit 71") (log: $log)")
  elif [ "$status" -ne 0 ]; then
    units=$(sed -n 's|^.*Test unit written to .*/||p' "$log" | tr '\n' ' ')
    found+=("fuzz_$t: exit $status, ${units:-no input written}(log: $log)")
  fi
done
if [ ${#harness[@]} -gt 0 ]; then
  echo "targets whose harness failed, so that they did not fuzz (not findings):" >&2
  printf '  %s\n' "${harness[@]}" >&2
fi
if [ ${#found[@]} -gt 0 ]; then
  echo "findings, in $findings:" >&2
  printf '  %s\n' "${found[@]}" >&2
fi
[ ${#found[@]} -eq 0 ] && [ ${#harness[@]} -eq 0 ] || exit 1
echo "no findings"
