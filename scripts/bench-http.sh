#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of the cloud download: a 256 MiB package over loopback HTTP in
# the virtual recorder, the tool beside `curl -o` of the same URL in the same
# run, and the chunk sizes libcurl delivers (under strace).
# Needs root or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --list test
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)"
exec /usr/bin/python3 bench/http/bench_http.py --build build/host "$@"
