#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes boot.scr, the U-Boot script image of boot.cmd, with mkimage
# (Debian's u-boot-tools), for a board that loads it and runs "source".
#   target/uboot/make-bootscr.sh OUT
set -eu
[ $# -eq 1 ] || { echo "usage: make-bootscr.sh OUT" >&2; exit 2; }
command -v mkimage >/dev/null || { echo "make-bootscr.sh: mkimage not found (apt-get install u-boot-tools)" >&2; exit 1; }
mkimage -A arm -O linux -T script -C none -n "slot boot decision" -d "$(dirname "$0")/boot.cmd" "$1"
