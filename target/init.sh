#!/sim/busybox sh
# SPDX-License-Identifier: Apache-2.0
# PID 1 of the emulated ARM recorder. Lays out the recorder's root as the
# virtual recorder does (sim/stage2.py), but on the kernel's own devices: the
# MTD partitions come from nandsim, /proc/cmdline and /proc/mtd are the
# kernel's. Then it runs the scenarios, writes their results as a tar stream
# to the first virtio disk and the whole flash, partition after partition, to
# the second, and powers the board off.
bb=/sim/busybox
PATH=/sbin:/usr/sbin:/bin:/usr/bin
export PATH
# SIGTERM is the tool's reboot request: note it instead of rebooting.
trap 'echo SIGTERM >> /results/reboot_requests' TERM

. /sim/recorder_root.sh
$bb mount -t tmpfs -o mode=755 vrec-results /results
$bb mkdir -p /results/cases

for m in virtio_mmio virtio_blk; do $bb insmod /modules/$m.ko || echo "guest: insmod $m failed"; done
# "target.set=NAME" on the kernel command line picks the scenario set; the
# NOR set has the kernel's mtdram chip and the NOR build of the tool in place
# of nandsim and the NAND build ("nor_fresh": the same, booted again on the
# NOR boot's flash).
tset=$($bb sed -n 's/.*target\.set=\([a-z0-9_]*\).*/\1/p' /sim/proc/cmdline)
case $tset in nor*) nor=1 ;; *) nor=0 ;; esac
# "pflash" and "pflash_cut": QEMU virt's CFI flash bank 1 through the
# kernel's CFI driver (the device tree names bank 1 alone), cut into the NOR
# slot layout, and the slot build of the tool with its fw_env.config.
case $tset in pflash*) pflash=1 ;; *) pflash=0 ;; esac
if [ $pflash = 1 ]; then
  while read -r m; do $bb insmod "/modules/$m.ko" || echo "guest: insmod $m failed"; done < /scenarios/pflash_modules
  $bb xargs /sim/bin/mtdpart /dev/mtd0 < /scenarios/pflash_mtdpart.args || echo "guest: pflash partitions failed"
  $bb cp /opt/abnor/update /usr/bin/update
  $bb cp /scenarios/pflash_fw_env.config /etc/fw_env.config
elif [ $nor = 1 ]; then
  $bb insmod /modules/mtdram.ko $(cat /scenarios/mtdram.args) || echo "guest: insmod mtdram failed"
  for m in mtd_blkdevs mtdblock jffs2; do $bb insmod /modules/$m.ko || echo "guest: insmod $m failed"; done
  /sim/bin/mtdpart /dev/mtd0 $(cat /scenarios/mtdpart.args) || echo "guest: NOR partitions failed"
  $bb cp /opt/nor/update /usr/bin/update
else
  $bb insmod /modules/nandsim.ko $(cat /scenarios/nandsim.args) || echo "guest: insmod nandsim failed"
  if [ "${tset%_fresh}" = squashfs ]; then
    for m in mtd_blkdevs mtdblock squashfs; do $bb insmod /modules/$m.ko || echo "guest: insmod $m failed"; done
  fi
fi

# The recorder's TFTP server (tftpd-hpa, as in the virtual recorder), its
# HTTP and HTTPS server (nginx) and its FTP server (vsftpd).
/usr/sbin/in.tftpd --listen --user root --secure /srv/tftp || echo "guest: in.tftpd failed"
$bb mkdir -p /var/nginx
/usr/sbin/nginx -c /etc/nginx-guest.conf -p /var/nginx < /dev/null > /var/nginx/console.log 2>&1 &
$bb mkdir -p /var/vsftpd/empty && $bb chmod 555 /var/vsftpd/empty
/usr/sbin/vsftpd /etc/vsftpd-guest.conf < /dev/null > /results/vsftpd.console 2>&1 &

t0=$($bb cut -d' ' -f1 /sim/proc/uptime)
echo "guest: ready at ${t0}s"
script=/scenarios/run${tset:+_$tset}.sh
/bin/sh $script < /dev/null 2>&1 | $bb tee /results/console.log
t1=$($bb cut -d' ' -f1 /sim/proc/uptime)
echo "boot ${t0} scenarios_end ${t1}" > /results/times
echo "guest: scenarios done at ${t1}s"

$bb cat /proc/mtd > /results/proc_mtd
$bb tar -c -f /dev/vda -C /results .
# NAND: the partitions one after the other; NOR: the whole chip, mtd0; the
# pflash bank is its own file on the host.
if [ $pflash = 1 ]; then
  :
elif [ $nor = 1 ]; then
  $bb cat /dev/mtd0 > /dev/vdb
else
  for i in 0 1 2 3 4 5 6 7 8 9 10 11; do $bb cat /dev/mtd$i; done > /dev/vdb
fi
$bb sync
echo "guest: results written"
$bb poweroff -f
