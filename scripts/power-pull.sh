#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Pulls the power of the emulated slot board N times at random moments of an
# update, and as often on the same board with the in-place layout and the
# default build; after every pull the board is powered on twice and must
# come up with a complete firmware (the slot board; the in-place board's
# failures are counted). Prints the seed (give it again to repeat a run) and
# the table, and writes the table into docs/power-cut.md. Sessions run side
# by side, one emulated CPU each (JOBS, default: the cores less one).
#   scripts/power-pull.sh N [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:?usage: scripts/power-pull.sh N [SEED]}
seed=${2:-$(( $(date +%s) % 100000 ))}
jobs=${JOBS:-$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))}
scripts/chain-builds.sh
CHAIN_JOBS=$jobs /usr/bin/python3 target/chain.py build/chain pulls "$n" --seed "$seed" --jobs "$jobs" \
  --table docs/power-cut.md
