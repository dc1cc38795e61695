#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Benchmark of the slot build (not a test): builds the in-place tools (presets
# host, host-nor) and the slot tools (host-ab, host-ab-nor), then times the
# slot build's update of a package against the in-place update of the same
# package with the simulated flash's timing model on, NAND and NOR, rounds
# alternating (bench/slots/bench_slots.py). About three and a half minutes at
# 5 rounds. Needs root or user namespaces. Arguments: [ROUNDS] [--json FILE].
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/bench-build.sh
. scripts/bench-build.sh
build_preset host update
build_preset host-nor update
build_preset host-ab update mkpackage vrec-tool vrecsim vrecnogroups
build_preset host-ab-nor update
exec /usr/bin/python3 bench/slots/bench_slots.py --build build/host --ab-build build/host-ab \
  --nor-tool build/host-nor/src/app/update --ab-nor-tool build/host-ab-nor/src/app/update \
  --rounds "$rounds" "$@"
