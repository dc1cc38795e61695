#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fleet rehearsal: N virtual recorders (default 32, at most 128) update
# at once from one server namespace (tftpd-hpa, vsftpd, nginx) over a clean
# and a bad network, and docs/fleet.md is written with the figures. Every
# scenario runs twice, with the default build and with the build that also
# resumes HTTP(S) downloads after transient faults (host-transient,
# UPDATE_HTTP_RESUME=transient), and the page shows both side by side.
#   scripts/fleet.sh [N] [--big N] [--scenario NAME]...
# Needs root (network namespaces, veth, nftables) and the host build
# (build/host, or UPDATE_BUILD_DIR). Not part of scripts/test.sh: it takes
# about a quarter of an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --list test
scripts/setup.sh python3-matplotlib   # the report's plots
build=${UPDATE_BUILD_DIR:-build/host}
if [ ! -x "$build/src/app/update" ]; then
  cmake --preset host >/dev/null
  cmake --build --preset host -j "$(nproc)"
fi
cmake --preset host-transient >/dev/null
cmake --build --preset host-transient -j "$(nproc)"
exec /usr/bin/python3 sim/fleet.py --build "$build" --transient build/host-transient --doc docs/fleet.md "$@"
