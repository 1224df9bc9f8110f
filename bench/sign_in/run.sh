#!/bin/sh
# The sign-in's completion: in process (Google Benchmark), then with the real binary under one
# Xvfb display with a private session bus, RUNS times (default 5).
#   bench/sign_in/run.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
cmake --build "$build" -j2 --target kestrune sign_in_bench sign_in_window_bench >/dev/null
"$build/bin/sign_in_bench"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh -c \
  'printf %s bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0" "$1" "$2"' \
  "$build/bin/sign_in_window_bench" "$build/bin/kestrune" "$runs"
