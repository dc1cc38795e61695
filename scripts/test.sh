#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the unit tests in the
# normal build and in the AddressSanitizer + UndefinedBehaviorSanitizer build,
# then the system tests (the real binary on the virtual recorder).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in host asan; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset unit tests"
  ctest --preset "$preset" -j "$jobs"
done
if compgen -G "tests/system/test_*.py" >/dev/null; then
  echo "== stall test build (shortened watch: 20 polls of 200 ms)"
  cmake -S . -B build/host-stall -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_BUILD_TESTS=OFF \
    -DUPDATE_WATCH_STALL_LIMIT=20 -DUPDATE_WATCH_POLL_MS=200 >/dev/null
  cmake --build build/host-stall -j "$jobs" --target update
  echo "== system tests"
  # The virtual recorder needs root (as in CI) or unprivileged user
  # namespaces. Debian's own python3 carries pytest, xdist and pyftpdlib.
  # Exit status 5 means that no test was collected: not a failure here.
  rc=0
  UPDATE_BUILD_DIR="$PWD/build/host" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" tests/system || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ] || exit "$rc"
fi
