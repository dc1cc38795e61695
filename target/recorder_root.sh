# SPDX-License-Identifier: Apache-2.0
# Sourced by the emulated ARM recorders' inits (init.sh, chain_init.sh) with
# $bb set to BusyBox: lays out the recorder's root as the virtual recorder
# does (sim/stage2.py), on the kernel's own devices: the driver files under
# /sim/driver become /proc entries beside the kernel's own, /tmp and /var
# are fresh tmpfs, the loopback is up.
$bb mount -t devtmpfs dev /dev
$bb mkdir -p /dev/pts && $bb mount -t devpts devpts /dev/pts
$bb mount -t proc proc /sim/proc
$bb mount -t tmpfs -o mode=555 vrec-proc /proc
for f in /sim/driver/*; do $bb cp "$f" /proc/; done
$bb mkdir -p /proc/rmc && $bb touch /proc/rmc/test
for name in self thread-self mounts cpuinfo meminfo stat uptime loadavg filesystems sys net version \
            cmdline mtd interrupts devices; do
  $bb ln -s /sim/proc/$name /proc/$name
done
# BusyBox links its applets to its own path; existing names (dash, the
# simulators) are kept.
$bb --install -s
$bb mount -t tmpfs -o mode=1777 vrec-tmp /tmp
$bb mount -t tmpfs -o mode=755 vrec-var /var
$bb mkdir -p /var/log /var/runtime/log /var/devcap
$bb ip link set lo up
