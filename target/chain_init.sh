#!/sim/busybox sh
# SPDX-License-Identifier: Apache-2.0
# PID 1 of a firmware of the boot chain board (target/chain.py): the root
# file system that U-Boot loads from a slot (or, on the in-place board, from
# the one place). It lays out the recorder's root as the emulated recorder's
# init does, cuts the flash bank into the board's partitions, says which
# firmware came up (its own version, the version of the kernel image in the
# place it was loaded from), confirms the slot as a recorder's start-up
# would, then does what the host's job disk asks for this boot: nothing,
# a reboot, an update from the package on the same disk (served by the
# guest's own HTTP server on its loopback), or the slot report.
# Every line for the host starts with "chain: ".
bb=/sim/busybox
PATH=/sbin:/usr/sbin:/bin:/usr/bin
export PATH
say() { echo "chain: $*"; }
# SIGTERM is the tool's reboot request: a real reboot (QEMU ends with it).
trap '$bb sync; say reboot requested; $bb reboot -f' TERM

. /sim/recorder_root.sh
$bb mkdir -p /srv/http

. /etc/chain/firmware
for m in virtio_mmio virtio_blk $modules; do $bb insmod /modules/$m.ko || say "insmod $m failed"; done
$bb xargs /sim/bin/mtdpart /dev/mtd0 < /etc/chain/mtdpart.args > /dev/null || say "partitions failed"

# Which firmware came up: this root's version, and the version whose kernel
# image the boot place holds (its first bytes against the table of every
# version's kernel).
slot=$($bb sed -n 's/.*update\.slot=\([AB]\).*/\1/p' /sim/proc/cmdline)
case ${slot:-A} in A) at=$kernel_a ;; B) at=$kernel_b ;; esac
sum=$($bb dd if=/dev/mtd0 bs=262144 skip=$((at / 262144)) count=$((kernel_len / 262144 + 1)) 2>/dev/null |
      $bb head -c "$kernel_len" | $bb sha256sum | $bb cut -d' ' -f1)
kver=$($bb awk -v s="$sum" '$2 == s { print $1 }' /etc/chain/kernels)
say "up kind=$kind slot=${slot:--} version=$version kernel=${kver:-none}"

# The start-up's confirmation: the slot came up.
if [ "$kind" = slot ]; then
  say "mark-good start"
  /usr/bin/update -mark-good > /tmp/mark-good.out 2>&1
  rc=$?
  say "mark-good rc=$rc $($bb tr '\n' ' ' < /tmp/mark-good.out)"
fi

# The host's word for this boot: the first line of the job disk, and the
# length of the package behind its first 4 KiB.
read -r job pkg_len < /dev/vda
case $job in
  update)
    $bb tail -c +4097 /dev/vda | $bb head -c "$pkg_len" > /srv/http/Program.bin
    $bb httpd -p 127.0.0.1:80 -h /srv/http
    say "update start"
    /usr/bin/update -mycloud http://127.0.0.1/Program.bin all < /dev/null &
    wait $!
    say "update rc=$?"
    # The tool reboots the board itself; a failed job leaves it running.
    while :; do $bb sleep 1 & wait $!; done
    ;;
  slots)
    /usr/bin/update -slots 2>&1 | $bb sed 's/^/chain: slots: /'
    ;;
  reboot)
    say "rebooting"
    $bb sync
    $bb reboot -f
    ;;
esac
say "off"
$bb sync
$bb poweroff -f
