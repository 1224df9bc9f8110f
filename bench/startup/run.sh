#!/bin/sh
# Start-up of kestrune against the engine's floor (a bare WebKitGTK window on the same page),
# both under one Xvfb display, interleaved, RUNS times each (default 15).
#   bench/startup/run.sh [build folder] [runs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
runs=${2:-15}
cmake --build "$build" -j2 --target kestrune startup_floor >/dev/null
policy=$(sed -n 's/^ *"\(default-src[^"]*\)"$/\1/p; s/^ *"\(connect-src[^"]*\)";$/\1/p' \
  "$root/ks-desktop/include/ks/desktop/config/config.hpp" | tr -d '\n')
[ -n "$policy" ] || policy="default-src 'self'"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  python3 "$here/measure.py" "$build/bin/kestrune" "$build/bin/startup_floor" "$root/ui" "$policy" "$runs"
