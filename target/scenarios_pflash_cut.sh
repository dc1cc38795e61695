# SPDX-License-Identifier: Apache-2.0
# The pflash boot's power cut ("target.set=pflash_cut"): one long flashcp
# into a partition of bank 1, during which the host kills QEMU
# (target/run_pflash.py) once part of it is in the bank file. Never ends on
# its own unless the cut is missed.
# shellcheck source=target/cases.sh
. /scenarios/cases.sh
U=/usr/bin/update
D=/scenarios/data

read -r mtd file < /scenarios/pflash_cut
echo "pflash: cut from here"
run pf_cut $U flashcp "$D/$file" "/dev/mtd$mtd"
echo "pflash: the cut was missed"
exit 0
