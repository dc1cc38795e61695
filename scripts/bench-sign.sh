#!/usr/bin/env bash
# Benchmark of signed packages (not a test): a check-only job on a 64 MiB
# package, unsigned with verification off against signed and verified, on the
# host and (with --armhf, after target/setup.sh) the armhf builds under
# qemu-user, plus the verifying job's peak memory. Builds its own variants in
# build/bench-sign-* (2 ms watch poll; test key made by scripts/sig-keys.sh).
# Prints a markdown table. Needs root or user namespaces.
#   scripts/bench-sign.sh [--armhf] [--reps N]
set -euo pipefail
cd "$(dirname "$0")/.."
armhf=0
if [ "${1:-}" = "--armhf" ]; then armhf=1; shift; fi
keys=$PWD/build/bench-sign-keys
scripts/sig-keys.sh "$keys"
variant() {  # DIR [cmake arguments...]
  local dir=$1
  shift
  # A 2 ms poll with a stall limit of about 30 minutes: a check-only job
  # publishes no progress, and under qemu it runs for seconds.
  cmake -S . -B "$dir" -G Ninja -DUPDATE_BUILD_TESTS=OFF -DUPDATE_WATCH_POLL_MS=2 \
    -DUPDATE_WATCH_STALL_LIMIT=900000 "$@" >/dev/null
  cmake --build "$dir" -j 6 --target update mkpackage vrec-tool vrecsim >/dev/null 2>&1 ||
    cmake --build "$dir" -j 6 --target update >/dev/null
}
req=(-DUPDATE_SIGNATURE=required "-DUPDATE_SIGNING_KEYS=$keys/a.pub.pem")
variant build/bench-sign-off -DCMAKE_BUILD_TYPE=RelWithDebInfo
variant build/bench-sign-req -DCMAKE_BUILD_TYPE=RelWithDebInfo "${req[@]}"
dirs=("$PWD/build/bench-sign-off" "$PWD/build/bench-sign-req")
if [ "$armhf" -eq 1 ]; then
  arm=(-DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake")
  variant build/bench-sign-arm-off "${arm[@]}"
  variant build/bench-sign-arm-req "${arm[@]}" "${req[@]}"
  dirs+=("$PWD/build/bench-sign-arm-off" "$PWD/build/bench-sign-arm-req")
fi
exec /usr/bin/python3 bench/sign/bench_sign.py "${dirs[@]}" --keys "$keys" "$@"
