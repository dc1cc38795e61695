#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the boot chain of the emulated slot board needs (target/chain.py):
# the guest's Debian packages and CFI modules (target/setup.sh), U-Boot
# (target/uboot/build.sh, cached in build/uboot), the slot build of the NOR
# slot board, the default build of the NOR board, the rig's armhf tools and
# a slot build's layout tables and packaging tool. Each step returns at
# once when its output is up to date.
#   scripts/chain-builds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/setup.sh --list test
scripts/setup.sh --list uboot
target/setup.sh build/arm-target
target/uboot/build.sh build/uboot
# The guest's kernel comes with the target tests' guest folder.
if [ ! -s build/arm-target/guest/vmlinuz ]; then
  kdir=build/arm-target/root/$(cat build/arm-target/kernel.name)
  mkdir -p build/arm-target/guest
  cp "$kdir"/boot/vmlinuz-* build/arm-target/guest/vmlinuz
fi
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$jobs" --target vrec-tool
for preset in armhf-nor armhf-ab-nor; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target update
done
cmake --preset host-ab >/dev/null
cmake --build --preset host-ab -j "$jobs" --target boards_json mkpackage
