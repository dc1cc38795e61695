#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of the flash applets (not a test): builds the tool and the virtual
# recorder in the normal build directory, then times `update flashcp` of a
# 16 MiB image against the device time the simulated flash's timing model
# gives the same run (median of 5), and measures the applet's peak memory for
# an 8 MiB and a 256 MiB image. Needs root or user namespaces. Arguments:
# [REPS].
set -euo pipefail
cd "$(dirname "$0")/.."
build="${UPDATE_BUILD_DIR:-$PWD/build/host}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset host -B "$build" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target update vrec-tool vrecsim >/dev/null
exec /usr/bin/python3 bench/flash/bench_flash.py "$build" "$@"
