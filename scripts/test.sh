#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the unit tests in the
# normal build and in the AddressSanitizer + UndefinedBehaviorSanitizer build,
# then the system tests (the real binary on the virtual recorder); then the
# ThreadSanitizer unit tests, the system tests on the sanitizer builds, and a
# short fuzzing run (UPDATE_FUZZ_SECONDS a target, default 20); last the
# target tests on the emulated ARM recorder (scripts/target-test.sh).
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
# --- Signed packages: the sig-required and sig-accept builds, trusting test
# keys made here by openssl (build/sig-keys, never committed). The system
# tests below run them (tests/system/test_signature.py).
echo "== signed-package builds (sig-required, sig-accept)"
scripts/sig-keys.sh
for preset in sig-required sig-accept; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
# --- end of signed packages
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

# Sanitizer runs of the system tests and the thread checks. The recorder loads
# its device library with LD_PRELOAD ahead of the ASan runtime, which ASan
# accepts only with verify_asan_link_order=0; the leak checker cannot run in
# the recorder (it needs /proc/<pid>/task, the recorder's /proc holds "self"
# only), so leaks are checked by the unit tests above.
system_tests() {  # BUILD_DIR [pytest arguments...]
  local build=$1 rc=0
  shift
  UPDATE_BUILD_DIR="$PWD/$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" "$@" || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ] || exit "$rc"
}
echo "== tsan build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== tsan unit tests"
ctest --preset tsan -j "$jobs"
if compgen -G "tests/system/test_*.py" >/dev/null; then
  echo "== system tests on the asan build"
  ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 system_tests build/asan tests/system
  echo "== job and download system tests on the tsan build (the two threads and the job lock)"
  TSAN_OPTIONS=halt_on_error=1 system_tests build/tsan tests/system/test_job_*.py tests/system/test_http_*.py
fi
echo "== fuzzing, ${UPDATE_FUZZ_SECONDS:-20} s a target"
scripts/fuzz.sh "${UPDATE_FUZZ_SECONDS:-20}"
echo "== target tests (armhf build, unit tests under qemu-user, the emulated ARM recorder on nandsim)"
UPDATE_HOST_BUILD="$PWD/build/host" scripts/target-test.sh
