# SPDX-License-Identifier: Apache-2.0
# Scenarios of the emulated ARM recorder's squashfs boot (NAND, a squashfs
# root on the kernel command line, "target.set=squashfs"): a complete job
# whose program image is a squashfs file system made by mksquashfs; on a
# squashfs system the program partition is written with "nandwrite -p".
# Afterwards the partition mounts and holds the image's files. Same
# conventions as scenarios.sh.
. /scenarios/cases.sh
U=/usr/bin/update
B=/sim/busybox
MNT=/mnt/program

mkdir -p $MNT /results/squashfs
rm -rf /tmp/* /var/log/update.log /results/calls.log
ln -s /sim/bin/vrec-tool /tmp/reboot
run job_squashfs $U -local /scenarios/pkg_squashfs all -loop -wait
cp /tmp/update_rate.log /results/squashfs/ 2>/dev/null
run squashfs_mount $B mount -t squashfs -o ro /dev/mtdblock5 $MNT
(cd $MNT && find . -type f | sort | xargs sha256sum) > /results/squashfs/files
run squashfs_umount $B umount $MNT
exit 0
