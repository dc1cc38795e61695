#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of the virtual recorder (the system-test rig): start-up and
# tear-down with and without its servers, and 16 recorders at once.
# Needs root or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --list test
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)"
exec /usr/bin/python3 bench/rig/bench_rig.py --build build/host "$@"
