# SPDX-License-Identifier: Apache-2.0
# Scenarios of the emulated ARM recorder's second NOR boot
# ("target.set=nor_fresh"), on the flash the NOR boot left: the chip is
# restored from the flash disk, and the jffs2 program partition that the
# complete job wrote mounts in this fresh kernel with the new image's files.
# Same conventions as scenarios.sh.
. /scenarios/cases.sh
U=/usr/bin/update
B=/sim/busybox
J=/results/jffs2
MNT=/mnt/program
CHIP_BLOCKS=272

mkdir -p $J $MNT
run fresh_restore dd if=/dev/vdb of=/dev/mtd0 bs=65536 count=$CHIP_BLOCKS
run fresh_mount $B mount -t jffs2 -o ro /dev/mtdblock5 $MNT
(cd $MNT && find . -type f | sort | xargs sha256sum) > $J/files_fresh
run fresh_umount $B umount $MNT
exit 0
