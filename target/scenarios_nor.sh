# SPDX-License-Identifier: Apache-2.0
# Scenarios of the emulated ARM recorder's NOR boot ("target.set=nor"): the
# NOR build (profile 10, layout 10) on the kernel's mtdram chip, /dev/mtd0
# the whole chip and mtd1..mtd11 its partitions (target/layout.py). Same
# conventions as scenarios.sh; the order matters for the final flash content
# that check.py expects.
. /scenarios/cases.sh
U=/usr/bin/update
D=/scenarios/data
CHIP=16777216

fresh_job() {
  rm -rf /tmp/* /var/log/update.log /var/runtime/log/update_record.log /results/calls.log
  ln -s /sim/bin/vrec-tool /tmp/reboot
}
# SHA-256 of the chip's first 16 MiB (the layout's chip; the spares follow).
chip_sum() { head -c $CHIP /dev/mtd0 | sha256sum | cut -d' ' -f1 > "$C/$1.sum"; }

# ---- the whole chip: written and verified, then erased ----
run nor_flashcp_chip $U flashcp $D/chip16m /dev/mtd0
chip_sum nor_flashcp_chip
run nor_eraseall_chip $U flash_eraseall /dev/mtd0
chip_sum nor_eraseall_chip

. /scenarios/applets_nor.sh

# ---- the complete job on a jffs2 system: the program partition holds the
# kernel's jffs2, mounted, its garbage collector running; the package brings
# a new one. The rig's killall is BusyBox's here, so the job's kills are real.
B=/sim/busybox
J=/results/jffs2
MNT=/mnt/program
mkdir -p $MNT $J /scenarios/work /scenarios/pkg_nor
rm -f /usr/bin/killall && ln -s /sim/busybox /usr/bin/killall
# The new image: the kernel's jffs2 made on the erased partition, read back whole.
run jffs2_make $U flash_eraseall /dev/mtd5
run jffs2_make_mount $B mount -t jffs2 /dev/mtdblock5 $MNT
run jffs2_make_fill cp -a /scenarios/jffs2_new/. $MNT/
run jffs2_make_umount $B umount $MNT
cat /dev/mtd5 > /scenarios/work/program.jffs2
run jffs2_package "$(cat /scenarios/mkpackage_path)" build -o /scenarios/pkg_nor/Program.bin \
  $(cat /scenarios/mkpackage_args) --image "$(cat /scenarios/program_at):/scenarios/work/program.jffs2"
# The installed system.
run jffs2_old $U flash_eraseall /dev/mtd5
run jffs2_old_mount $B mount -t jffs2 /dev/mtdblock5 $MNT
run jffs2_old_fill cp -a /scenarios/jffs2_old/. $MNT/
sync
# The recorder's /proc here is a folder of driver files: it lists the
# processes of this moment (the collector among them) for killall to find.
for d in /sim/proc/[0-9]*; do ln -sf "$d" "/proc/${d##*/}"; done
threads() { for d in /sim/proc/[0-9]*; do cat "$d/comm" 2>/dev/null; done | grep jffs2_gcd > "$J/$1"; }
threads gc_before
fresh_job
run job_nor $U -local /scenarios/pkg_nor all -loop -wait
keep job_nor
threads gc_after
head -c $((0xd60000)) /dev/mtd5 | sha256sum | cut -d' ' -f1 > $J/mtd5_after_job.sum
run jffs2_job_umount $B umount $MNT
sha256sum < /scenarios/work/program.jffs2 | cut -d' ' -f1 > $J/image.sum
# The partition mounts again and holds the new image's files.
run jffs2_new_mount $B mount -t jffs2 -o ro /dev/mtdblock5 $MNT
(cd $MNT && find . -type f | sort | xargs sha256sum) > $J/files_after
run jffs2_new_umount $B umount $MNT
head -c $((0xd60000)) /dev/mtd5 | sha256sum | cut -d' ' -f1 > $J/mtd5_after_mount.sum
cp /scenarios/work/program.jffs2 $J/program.jffs2
rm -f /scenarios/work/program.jffs2
run config_preset $U flashcp $D/a100k /dev/mtd3
fresh_job
run job_nor_config $U -local /scenarios/pkg_nor_config config -wait
keep job_nor_config
cp /results/calls.log /results/job_nor_config/calls.log 2>/dev/null
exit 0
