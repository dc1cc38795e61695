#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fleet rehearsal: N virtual recorders (default 32, at most 128) update
# at once from one server namespace (tftpd-hpa, vsftpd, nginx) over a clean
# and a bad network, and docs/fleet.md is written with the figures.
#   scripts/fleet.sh [N] [--big N] [--scenario NAME]...
# Needs root (network namespaces, veth, nftables) and the host build
# (build/host, or UPDATE_BUILD_DIR). Not part of scripts/test.sh: it takes
# about seven minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --list test
scripts/setup.sh python3-matplotlib   # the report's plots
build=${UPDATE_BUILD_DIR:-build/host}
if [ ! -x "$build/src/app/update" ]; then
  cmake --preset host >/dev/null
  cmake --build --preset host -j "$(nproc)"
fi
exec /usr/bin/python3 sim/fleet.py --build "$build" --doc docs/fleet.md "$@"
