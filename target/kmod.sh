#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the kernel modules the emulated recorder needs and Debian's armmp
# kernel does not ship, out of tree for exactly the guest's kernel, from
# Debian's kernel source, the armhf headers and the host's kbuild tools of
# the same version:
#   - mtdram, the NOR chip of the NOR boot;
#   - the CFI flash driver of QEMU virt's pflash banks (Intel/Sharp command
#     set): cfi_util, gen_probe, cfi_probe, cfi_cmdset_0001 (CONFIG_MTD_CFI
#     is off in armmp) and physmap with its device-tree part (armmp's own
#     physmap.ko has CONFIG_MTD_PHYSMAP_OF off). chipreg, map_funcs and
#     mtdconcat are built into armmp's kernel and exported, so they are used
#     as they are.
# Only the listed source files are taken from the source; the configuration
# options each needs are defined for these modules alone. The modules land
# in CACHE/kmod; they are rebuilt only when the kernel changes.
#   target/kmod.sh CACHE KERNEL_PACKAGE
set -euo pipefail
cache=${1:?usage: kmod.sh CACHE KERNEL_PACKAGE}
kernel=${2:?usage: kmod.sh CACHE KERNEL_PACKAGE}
kmod=$(cd "$cache" && pwd)/kmod
modules="mtdram cfi_util gen_probe cfi_probe cfi_cmdset_0001 physmap"
sources="drivers/mtd/devices/mtdram.c
drivers/mtd/chips/cfi_util.c drivers/mtd/chips/gen_probe.c drivers/mtd/chips/cfi_probe.c
drivers/mtd/chips/cfi_cmdset_0001.c drivers/mtd/chips/fwh_lock.h
drivers/mtd/maps/physmap-core.c drivers/mtd/maps/physmap-bt1-rom.h drivers/mtd/maps/physmap-gemini.h
drivers/mtd/maps/physmap-ixp4xx.h drivers/mtd/maps/physmap-versatile.h"

complete=1
for m in $modules; do [ -s "$kmod/$m.ko" ] || complete=0; done
if [ $complete = 1 ] && [ "$(cat "$kmod/kernel.name" 2>/dev/null)" = "$kernel" ]; then exit 0; fi

ver=$(apt-cache show --no-all-versions "$kernel:armhf" | awk '/^Version:/ {print $2; exit}')
abi=${kernel#linux-image-}
series=$(echo "$ver" | cut -d. -f1,2)
host_arch=$(dpkg --print-architecture)
echo "target setup: building $modules for $abi ($ver)"
rm -rf "$kmod" && mkdir -p "$kmod/deb" "$kmod/x" "$kmod/mod"
(cd "$kmod/deb" && { apt-get download -qq "linux-source-$series=$ver" "linux-headers-$abi:armhf=$ver" \
  "linux-headers-${abi%-armmp}-common=$ver" "linux-kbuild-$series:$host_arch=$ver" 2>&1 |
  grep -v '^W: Download is performed unsandboxed' || true; })
for deb in "$kmod"/deb/*.deb; do dpkg -x "$deb" "$kmod/x"; done
members=()
for f in $sources; do members+=("linux-source-$series/$f"); done
tar -xJf "$kmod/x/usr/src/linux-source-$series.tar.xz" -C "$kmod/mod" --strip-components=4 "${members[@]}"
# The headers' Makefile names the common headers by their installed path.
hdr=$kmod/x/usr/src/linux-headers-$abi
sed -i "s#^include /usr/src/#include $kmod/x/usr/src/#" "$hdr/Makefile"
# The kbuild package's modpost is a host program that sizes the device-table
# records for the host (64-bit), so it refuses an ARM module's table of
# device-tree matches. That table only names the module for automatic
# loading; the init loads it by name, and the driver's own match list stays.
sed -i '/^MODULE_DEVICE_TABLE(of, of_flash_match);$/d' "$kmod/mod/physmap-core.c"
grep -q '^MODULE_DEVICE_TABLE(of' "$kmod/mod/physmap-core.c" &&
  { echo "target setup: physmap-core.c still has a device table" >&2; exit 1; }
# mtdram: size and erase block come as module parameters; these are only
# defaults. physmap: the device-tree part on (CONFIG_MTD_PHYSMAP_OF).
cat > "$kmod/mod/Kbuild" <<'EOF'
obj-m := mtdram.o cfi_util.o gen_probe.o cfi_probe.o cfi_cmdset_0001.o physmap.o
physmap-y := physmap-core.o
CFLAGS_mtdram.o := -DCONFIG_MTDRAM_TOTAL_SIZE=4096 -DCONFIG_MTDRAM_ERASE_SIZE=128
CFLAGS_physmap-core.o := -DCONFIG_MTD_PHYSMAP_OF=1
EOF
make -s -C "$hdr" M="$kmod/mod" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- -j "$(nproc)" modules
for m in $modules; do
  arm-linux-gnueabihf-strip --strip-debug -o "$kmod/$m.ko" "$kmod/mod/$m.ko"
done
rm -rf "$kmod/deb" "$kmod/x" "$kmod/mod"
echo "$kernel" > "$kmod/kernel.name"
