#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address sanitizer) in a
# build folder of their own and runs each for a while on a corpus kept in that folder.
# Usage: tests/fuzz/run.sh [seconds per target (180)] [build dir (build-fuzz)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-180}
build=${2:-$root/build-fuzz}
targets=(folders_json ask_body chrome_body grant_answer local_api_request loopback_request)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKS_FUZZ=ON -DKS_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address" >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

seed() { # target name text
  mkdir -p "$build/corpus/$1"
  printf '%s' "$3" >"$build/corpus/$1/$2"
}
seed folders_json empty '[]'
seed folders_json one '[{"origin":"https://a.example/","project":"p","name":"N","path":"/home/u/p"}]'
seed folders_json array '[["https://a.example/","p","N","/x"]]'
seed ask_body ask '{"session":"session-0f8fad5b-d9cb-469f-a165-70867728950e","folder":"/tmp"}'
seed ask_body array '["session-x","/tmp"]'
seed chrome_body call '{"type":"call","args":[1,2,{"a":null}]}'
seed chrome_body sessions '{"type":"sessions"}'
seed grant_answer grant '{"credential":"c","expiresAt":"2030-01-01T01:30:00.250+01:30"}'
seed grant_answer time '2030-06-30T23:59:59.123456789-05:00'
seed local_api_request folders $'GET\n/v1/folders\n\n'
seed local_api_request credential $'POST\n/v1/model-credential\nContent-Type: application/json\n\n{"session":"session-0f8fad5b-d9cb-469f-a165-70867728950e","folder":"/tmp"}'
seed local_api_request send $'POST\n/v1/chrome/send\nContent-Type: application/json\n\n{"type":"call"}'
# Nesting at the readers' cap (128) and one deeper.
deep() { printf "%${1}s" | tr ' ' "$2"; printf '0'; printf "%${1}s" | tr ' ' "$3"; }
seed folders_json deep "[{\"origin\":\"o\",\"project\":\"p\",\"name\":\"n\",\"path\":\"/x\",\"x\":$(deep 127 '[' ']')}]"
seed ask_body deep "{\"session\":\"s\",\"folder\":\"/tmp\",\"x\":$(deep 128 '[' ']')}"
seed chrome_body deep "{\"type\":\"call\",\"args\":$(deep 127 '[' ']')}"
seed grant_answer deep "{\"credential\":\"c\",\"expiresAt\":\"2030-01-01T00:00:00Z\",\"x\":$(deep 129 '[' ']')}"
seed local_api_request deep $'POST\n/v1/chrome/send\nContent-Type: application/json\n\n'"$(deep 129 '[' ']')"
seed loopback_request complete $'GET /auth/complete?code=abc&attempt=1 HTTP/1.1\r\nHost: 127.0.0.1:@@\r\nAccept-Language: de\r\n\r\n'
seed loopback_request two $'HEAD /auth/refused?code=no_email HTTP/1.1\r\nHost: 127.0.0.1:@@\r\n\r\nPOST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab'
seed loopback_request chunked $'POST /auth/complete HTTP/1.1\r\nHost: 127.0.0.1:@@\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n'

mkdir -p "$build/fuzz-findings"
for t in "${targets[@]}"; do
  echo "== fuzz_$t for ${seconds}s"
  (cd "$build/fuzz-findings" &&
    ASAN_OPTIONS=detect_leaks=1 "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      -max_len=4096 "$build/corpus/$t" 2>&1 | grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE)|ERROR|SUMMARY|Test unit written" || true)
done
echo "findings (crash-*, leak-*, timeout-*), if any, are in $build/fuzz-findings"
