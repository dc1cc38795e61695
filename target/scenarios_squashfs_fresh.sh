# SPDX-License-Identifier: Apache-2.0
# Scenarios of the emulated ARM recorder's second squashfs boot
# ("target.set=squashfs_fresh"), on the flash the squashfs boot left: the
# program partition's first two blocks (the image lies before its bad block)
# are programmed back from the flash disk into a fresh nandsim, and the
# squashfs mounts in this fresh kernel with the image's files. Same
# conventions as scenarios.sh.
. /scenarios/cases.sh
B=/sim/busybox
MNT=/mnt/program

mkdir -p $MNT /results/squashfs
run fresh_read dd if=/dev/vdb of=/tmp/mtd5 bs=131072 skip=$(cat /scenarios/program_block) count=2
run fresh_restore /usr/sbin/nandwrite -p /dev/mtd5 -g 0 -l 262144 -m /tmp/mtd5
run fresh_mount $B mount -t squashfs -o ro /dev/mtdblock5 $MNT
(cd $MNT && find . -type f | sort | xargs sha256sum) > /results/squashfs/files_fresh
run fresh_umount $B umount $MNT
exit 0
