#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the tool and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)"
bin=build/host/src/app/update
echo "\$ update -version"
"$bin" -version || true
echo
echo "\$ update -h"
"$bin" -h
