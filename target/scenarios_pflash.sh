# SPDX-License-Identifier: Apache-2.0
# Scenarios of the emulated ARM recorder's pflash boot ("target.set=pflash"):
# the slot build of the NOR slot board (layout 14) on QEMU virt's CFI flash
# bank 1, /dev/mtd0 the whole bank and mtd1..mtd10 its partitions. Records
# what the kernel made of the bank, reads the environment the host wrote,
# then runs the writes of /scenarios/pflash_writes (target/pflash.py), which
# the host checks in the bank file. Same conventions as scenarios.sh.
# shellcheck source=target/cases.sh
. /scenarios/cases.sh
U=/usr/bin/update
D=/scenarios/data

cat /proc/mtd > /results/pflash_proc_mtd
mkdir -p /sys && /sim/busybox mount -t sysfs sysfs /sys
for d in /sys/class/mtd/mtd*; do
  case $d in *ro) continue ;; esac
  echo "${d##*/} $(cat "$d/type") $(cat "$d/size") $(cat "$d/erasesize") $(cat "$d/name")"
done > /results/pflash_sysfs
run pf_slots $U -slots
run pf_slots_json $U -slots -json
while read -r name mtd file at; do
  if [ "$file" = - ]; then
    run "$name" $U flash_eraseall "/dev/mtd$mtd"
  else
    run "$name" $U flashcp -o "$at" "$D/$file" "/dev/mtd$mtd"
  fi
done < /scenarios/pflash_writes
exit 0
