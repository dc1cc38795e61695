#!/usr/bin/env bash
# Builds the benchmarks into build/bench and runs them: the package checksum
# over a 256 MiB package beside a plain read, a byte-wise table CRC and
# Boost.CRC, and the extraction of a 256 MiB payload beside dd, all measured
# in the same run and printed as ratios. Arguments go to the benchmark
# (--size MIB, --dir DIR for the scratch files, --reps N).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Boost.CRC is the benchmark's baseline only; the normal build does not need it.
if ! dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends libboost-dev
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_BUILD_BENCH=ON \
  -DUPDATE_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" --target pkg_bench
build/bench/bench/pkg_bench "$@"
