#!/usr/bin/env bash
# Configures a build folder of Kestrune: a new one with Ninja, a configured one with the generator
# it was first made with (CMake refuses another generator for a configured folder, and keeps the
# folder's other cached choices, such as a compiler launcher, when none is given).
#   scripts/configure-build.sh <build-folder> [cmake arguments...]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 <build-folder> [cmake arguments...]" >&2; exit 2; }
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
shift
if [ -f "$build/CMakeCache.txt" ] && grep -q '^CMAKE_GENERATOR:INTERNAL=' "$build/CMakeCache.txt"; then
  exec cmake -S "$root" -B "$build" "$@"
fi
exec cmake -S "$root" -B "$build" -G Ninja "$@"
