#!/bin/sh
# The updater's signature check against the minisign program verifying the same 200 MB file,
# prehashed and legacy signatures. First the check alone, on the bytes held in memory as a
# finished download is (5 runs, printed by the program); then each as a whole process with
# hyperfine, where our program also reads the whole file into memory first, which the updater
# never does (its download is already there). RUNS defaults to 10.
#   bench/update_verify/run.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-10}
cmake --build "$build" -j2 --target update_verify >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 200000000 /dev/urandom > "$work/file"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/file" -x "$work/prehashed.sig" -t 'version:1.0.0' >/dev/null
minisign -S -l -s "$work/key.sec" -m "$work/file" -x "$work/legacy.sig" -t 'version:1.0.0' >/dev/null
for form in prehashed legacy; do
  echo "== $form signature, 200 MB"
  for _ in 1 2 3 4 5; do
    "$build/bin/update_verify" "$work/file" "$work/$form.sig" "$work/key.pub" 1.0.0
  done
  hyperfine -N --warmup 2 --runs "$runs" \
    -n minisign "minisign -V -q -p $work/key.pub -x $work/$form.sig -m $work/file" \
    -n ours "$build/bin/update_verify $work/file $work/$form.sig $work/key.pub 1.0.0"
done
