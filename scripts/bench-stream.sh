#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of the streaming install and the checks in the download (not a
# test): builds the default tool (preset host), the slot tool with the
# virtual recorder (host-ab) and the chunk benchmark (preset bench), then
#  - times the slot build's HTTP update of a 64 MiB package against the
#    default build's download-then-install of the same package, with the
#    simulated flash's timing model on, beside each build's download alone;
#  - samples peak memory and /tmp of both builds' updates of 8, 64 and
#    256 MiB packages (bench/stream/bench_stream.py; rounds alternate);
#  - times the checksum and the digest per 16 KiB chunk on this host against
#    the download's 1 ms pause and the second pass they replace
#    (bench/stream/chunk_bench.cpp), and counts them on ARMv7 under qemu-arm
#    (bench/crc_arm/count_arm.py; --no-arm leaves that out).
# About 11 minutes at 5 rounds, builds not counted. Needs root or user
# namespaces, nginx, the armhf cross compiler and qemu-user-static. Uses at
# most UPDATE_BENCH_JOBS (5) build jobs. Arguments: [ROUNDS] [--json FILE]
# [--no-arm] [--sizes 8,64,256]; docs/benchmarks.md has the method.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/bench-build.sh
. scripts/bench-build.sh
arm=(--arm-count)
args=()
for a in "$@"; do
  if [ "$a" = "--no-arm" ]; then arm=(); else args+=("$a"); fi
done
jobs=${UPDATE_BENCH_JOBS:-5}
build_preset host update
build_preset host-ab update mkpackage vrec-tool vrecsim vrecnogroups
build_preset bench stream_chunk_bench
exec /usr/bin/python3 bench/stream/bench_stream.py --build build/host --ab-build build/host-ab \
  --chunk-bench build/bench/bench/stream_chunk_bench --rounds "$rounds" "${arm[@]}" "${args[@]}"
