#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of signed packages (not a test): a check-only job on a 64 MiB
# package, unsigned with verification off against signed and verified, on the
# host and (with --armhf, after target/setup.sh) the armhf builds under
# qemu-user, plus the verifying job's peak memory. Builds its own variants in
# build/bench-sign-* (2 ms watch poll; test key made by scripts/sig-keys.sh).
# Prints a markdown table. Needs root or user namespaces. The variants are
# the presets bench-sign-off, -req, -arm-off and -arm-req.
#   scripts/bench-sign.sh [--armhf] [--reps N]
set -euo pipefail
cd "$(dirname "$0")/.."
armhf=0
if [ "${1:-}" = "--armhf" ]; then armhf=1; shift; fi
keys=$PWD/build/bench-sign-keys
scripts/sig-keys.sh "$keys"
# A 2 ms poll with a stall limit of about 30 minutes: a check-only job
# publishes no progress, and under qemu it runs for seconds.
variants=(bench-sign-off bench-sign-req)
[ "$armhf" -eq 0 ] || variants+=(bench-sign-arm-off bench-sign-arm-req)
dirs=()
for v in "${variants[@]}"; do
  cmake --preset "$v" >/dev/null
  cmake --build --preset "$v" -j 6 >/dev/null
  dirs+=("$PWD/build/$v")
done
exec /usr/bin/python3 bench/sign/bench_sign.py "${dirs[@]}" --keys "$keys" "$@"
