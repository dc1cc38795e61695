#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up a fresh Debian 12 machine and runs every test, in this order:
#  0. the source checks: clang-format, clang-tidy and the layering of src/;
#  1. the unit tests of the normal, the ASan + UBSan and the slot builds;
#  2. the system tests (the real binary in the virtual recorder) on the
#     normal build, each beside its short-watch build for the stall test;
#  3. the ThreadSanitizer unit tests, the system tests on the ASan build and
#     the job and download system tests on the TSan build;
#  4. a short fuzzing run (UPDATE_FUZZ_SECONDS a target, default 20);
#  5. the target tests: the armhf build on an emulated ARM recorder;
#  6. the install rules: the host and the armhf build staged as a firmware
#     build stages them, each staged tool run in the virtual recorder.
# Prints how long each step took at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
SECONDS=0
times=()
step() {  # NAME: ends the previous step's clock and starts this one's
  [ -z "${step_name:-}" ] || times+=("$(printf '%-62s %5d s' "$step_name" $((SECONDS - step_start)))")
  step_name=$1
  step_start=$SECONDS
  [ -z "$step_name" ] || echo "== $step_name"
}

step "set-up (Debian packages)"
scripts/setup.sh --list test
step "source checks (clang-format, clang-tidy, layering)"
scripts/lint.sh

build() {  # PRESET...
  local p
  for p in "$@"; do
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$jobs"
  done
}

for preset in host asan; do
  step "$preset build"
  build "$preset"
  step "$preset unit tests"
  ctest --preset "$preset" -j "$jobs"
done
# The slot build (two firmware slots) and its unit tests; its system tests
# run with the others (tests/system/test_slots.py builds it beside each).
step "host-ab (slot build) build and unit tests"
build host-ab
ctest --preset host-ab -j "$jobs"
# The system tests build their preset's short-watch twin and the
# signed-package builds; the virtual recorder needs root, as in CI, or
# unprivileged user namespaces.
step "system tests"
scripts/system-test.sh host tests/system

# The recorder loads its device library with LD_PRELOAD ahead of the ASan
# runtime, which ASan accepts only with verify_asan_link_order=0; the leak
# checker cannot run in the recorder (it needs /proc/<pid>/task, the
# recorder's /proc holds "self" only), so leaks are checked by the unit tests.
step "tsan build and unit tests"
build tsan
ctest --preset tsan -j "$jobs"
step "system tests on the asan build"
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 scripts/system-test.sh asan tests/system
step "job, download and streamed-install system tests on the tsan build"
TSAN_OPTIONS=halt_on_error=1 scripts/system-test.sh tsan tests/system/test_job_*.py tests/system/test_http_*.py \
  tests/system/test_slot_stream.py

step "fuzzing, ${UPDATE_FUZZ_SECONDS:-20} s a target"
scripts/fuzz.sh "${UPDATE_FUZZ_SECONDS:-20}"
step "target tests (armhf build, qemu-user, emulated ARM recorder)"
UPDATE_HOST_BUILD="$PWD/build/host" scripts/target-test.sh
step "install rules (host and armhf builds staged, run in the virtual recorder)"
UPDATE_ARMHF_BUILD_DIR="$PWD/build/armhf" scripts/system-test.sh host tests/system/test_install.py
step ""
echo "== all tests passed on $jobs cores in ${SECONDS} s"
printf '  %s\n' "${times[@]}"
