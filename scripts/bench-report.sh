#!/usr/bin/env bash
# The benchmark report: runs every benchmark (scripts/bench.sh, bench-flash.sh,
# bench-http.sh, bench-rig.sh) and the complete-update measurement side by
# side in one run and writes docs/benchmarks.md. Not a test; needs root or
# unprivileged user namespaces. Arguments go to bench/report.py.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build="${UPDATE_BUILD_DIR:-$PWD/build/host}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target update mkpackage vrec-tool vrecsim vrecnogroups >/dev/null
exec /usr/bin/python3 bench/report.py --build "$build" "$@"
