#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks into build/bench and runs them: the package checksum
# over a 256 MiB package beside a plain read, a byte-wise table CRC and
# Boost.CRC, and the extraction of a 256 MiB payload beside dd, all measured
# in the same run and printed as ratios. Arguments go to the benchmark
# (--size MIB, --dir DIR for the scratch files, --reps N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --list test
# Boost.CRC is the benchmark's baseline only; the normal build does not need it.
scripts/setup.sh libboost-dev
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
build/bench/bench/pkg_bench "$@"
