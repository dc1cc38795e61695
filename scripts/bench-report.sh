#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The benchmark report (not a test): builds what it measures and runs every
# benchmark in one run, writing docs/benchmarks.md and its plots
# (docs/benchmarks-*.png). Besides the tool under test it builds the NOR
# profile's tool (profile 10, layout 10) and, for the side-by-side rows, the
# tool of an earlier commit (BENCH_BEFORE, default fdd956e; empty: none) from
# `git archive` into build/bench-before. Needs root or unprivileged user
# namespaces. Arguments go to bench/report.py (--reps N, --only NAME...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --list test
scripts/setup.sh python3-matplotlib libboost-dev   # the plots and the checksum baseline only
target/setup.sh build/arm-target >/dev/null        # the armhf cross compiler and qemu-user
build="${UPDATE_BUILD_DIR:-$PWD/build/host}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset host -B "$build" >/dev/null
fi
cmake --build "$build" -j 6 --target update mkpackage vrec-tool vrecsim vrecnogroups >/dev/null
nor="$PWD/build/host-nor"
cmake --preset host-nor >/dev/null
cmake --build --preset host-nor -j 6 >/dev/null
args=(--build "$build" --nor-tool "$nor/src/app/update")
before="${BENCH_BEFORE-fdd956e}"
if [ -n "$before" ]; then
  src="$PWD/build/bench-before/src-$before"
  if [ ! -f "$src/CMakeLists.txt" ]; then
    mkdir -p "$src" && git archive "$before" | tar -x -C "$src"
  fi
  # The earlier commit's own presets may differ from ours: its build is
  # configured by hand, with the settings of the host preset.
  if [ ! -f "$src/build/build.ninja" ]; then
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$src/build" -j 6 --target update >/dev/null
  args+=(--before "$src/build/src/app/update")
fi
exec /usr/bin/python3 bench/report.py "${args[@]}" "$@"
