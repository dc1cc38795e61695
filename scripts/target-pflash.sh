#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The pflash boots of the emulated ARM recorder, apart from the target tests'
# default run: QEMU virt's CFI flash bank 1 through the kernel's own CFI
# driver (modules built by target/kmod.sh), cut into the NOR slot layout 14,
# with the armhf slot build of the NOR slot board (preset armhf-ab-nor).
# One boot reads the environment the host wrote into the bank and writes
# partitions through the MTD devices, checked in the bank file afterwards;
# one is killed in the middle of a write (a power cut), and the bank file
# must hold what was programmed until then (target/run_pflash.py).
#   scripts/target-pflash.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cache=build/arm-target
jobs=$(nproc)
SECONDS=0

scripts/setup.sh --list test
target/setup.sh "$cache"
# The guest's initramfs is the target tests' one: it needs their builds.
for preset in armhf armhf-nor; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
keys=$PWD/build/sig-keys
scripts/sig-keys.sh "$keys"
cmake --preset armhf-sig >/dev/null
cmake --build --preset armhf-sig -j "$jobs"
cmake --preset arm-host >/dev/null
cmake --build --preset arm-host -j "$jobs"
# The slot build of the NOR slot board, and a slot build's tables (layout 14).
cmake --preset armhf-ab-nor >/dev/null
cmake --build --preset armhf-ab-nor -j "$jobs"
cmake --preset host-ab >/dev/null
cmake --build --preset host-ab --target boards_json
export UPDATE_BUILD_DIR
UPDATE_BUILD_DIR=$(realpath build/arm-host)
/usr/bin/python3 target/build_guest.py build/armhf "$cache" "$cache/guest" build/armhf-nor build/armhf-sig "$keys" \
  build/armhf-ab-nor build/host-ab
echo "== pflash boots (set up and built after ${SECONDS}s)"
rc=0
/usr/bin/python3 target/run_pflash.py "$cache/guest" pflash pflash build/host-ab || rc=1
/usr/bin/python3 target/run_pflash.py "$cache/guest" pflash_cut pflash_cut build/host-ab || rc=1
echo "pflash boots done after ${SECONDS}s"
exit "$rc"
