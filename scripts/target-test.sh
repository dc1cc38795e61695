#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The target tests, from a fresh Debian 12 machine: sets up the armhf cross
# build and qemu (apt-get), builds the tool for the recorder's 32-bit ARM,
# runs the unit tests under qemu-user, then boots emulated ARM recorders
# (qemu-system-arm, Debian's armmp kernel) side by side: nandsim with the
# partitions of layout 9 as a yaffs2 and as a bare system, the kernel's mtdram
# cut as layout 10 for the NOR build with a jffs2 root, and nandsim with a
# squashfs root; the NOR and squashfs flash is booted once more, where the new
# file system must mount. Each boot runs its flash-applet, partition-writer,
# transfer and job scenarios on the kernel's MTD; every partition is checked
# from the host side and the applets' answers are compared with the virtual
# recorder's simulated MTD. Last, the boot chain: U-Boot and the slot
# board's firmware on QEMU virt's two flash banks, with pulled power.
#   scripts/target-test.sh            everything
#   scripts/target-test.sh --unit     the qemu-user unit run only
set -euo pipefail
cd "$(dirname "$0")/.."
cache=build/arm-target
jobs=$(nproc)
SECONDS=0

# The test list (build tools, the virtual recorder), then the cross build and the guest.
scripts/setup.sh --list test
target/setup.sh "$cache"
echo "== armhf build"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$jobs"
update=build/armhf/src/app/update
arm-linux-gnueabihf-strip -o "$cache/update.stripped" "$update"
echo "armhf update: $(stat -c %s "$update") bytes as built, $(stat -c %s "$cache/update.stripped") bytes stripped"
echo "== armhf unit tests under qemu-user"
ctest --preset armhf -j "$jobs"
echo "qemu-user unit run done after ${SECONDS}s"
[ "${1:-}" = "--unit" ] && exit 0
# The NOR build of the third boot: profile 10, layout 10, the tool only.
nor=build/armhf-nor
cmake --preset armhf-nor >/dev/null
cmake --build --preset armhf-nor -j "$jobs"
# The build that installs only packages signed by test key a.
keys=$PWD/build/sig-keys
scripts/sig-keys.sh "$keys"
sig=build/armhf-sig
cmake --preset armhf-sig >/dev/null
cmake --build --preset armhf-sig -j "$jobs"

# The virtual recorder of the comparison: a host build given in
# UPDATE_HOST_BUILD (scripts/test.sh passes its own), else one made here.
host=${UPDATE_HOST_BUILD:-}
if [ -z "$host" ]; then
  echo "== host build of the virtual recorder (for the comparison)"
  scripts/setup.sh --list test
  host=build/arm-host
  cmake --preset arm-host >/dev/null && cmake --build --preset arm-host -j "$jobs"
fi
# The guest's flash and the checks take the layouts from that build's tables.
export UPDATE_BUILD_DIR
UPDATE_BUILD_DIR=$(realpath "$host")
echo "== emulated ARM recorder"
/usr/bin/python3 target/build_guest.py build/armhf "$cache" "$cache/guest" "$nor" "$sig" "$keys"
# Four boots at once (one emulated CPU each): NAND with a yaffs2 root, NAND
# as a bare system, NOR with a jffs2 root, NAND with a squashfs root (the root
# file-system kind is the kernel command line's); the last two are followed
# by a fresh boot on the flash they left. A boot that fails shows in its
# checker's results.
/usr/bin/python3 target/run_guest.py "$cache/guest" yaffs2 "root=/dev/mtdblock5 rootfstype=yaffs2" &
y=$!
/usr/bin/python3 target/run_guest.py "$cache/guest" bare "root=/dev/mtdblock5 target.set=bare" &
b=$!
# The NOR boot's flash is booted once more, where its jffs2 must mount.
( /usr/bin/python3 target/run_guest.py "$cache/guest" nor "root=/dev/mtdblock5 rootfstype=jffs2 target.set=nor" &&
  /usr/bin/python3 target/run_guest.py "$cache/guest" nor_fresh "root=/dev/mtdblock5 rootfstype=jffs2 target.set=nor_fresh" \
    "$cache/guest/nor/flash.img" ) &
n=$!
( /usr/bin/python3 target/run_guest.py "$cache/guest" squashfs "root=/dev/mtdblock5 rootfstype=squashfs target.set=squashfs" &&
  /usr/bin/python3 target/run_guest.py "$cache/guest" squashfs_fresh \
    "root=/dev/mtdblock5 rootfstype=squashfs target.set=squashfs_fresh" "$cache/guest/squashfs/flash.img" ) &
q=$!
wait $y || true
wait $q || true
wait $b || true
wait $n || true
echo "target tests done after ${SECONDS}s"
# The boot chain of the slot board: U-Boot in bank 0, the slot build's
# firmware booted from bank 1, updates, a firmware that never comes up and
# pulled power, beside the in-place board (target/chain.py).
echo "== boot chain"
scripts/chain-builds.sh
chain_rc=0
/usr/bin/python3 target/chain.py build/chain scenarios > "$cache/chain.txt" 2>&1 || chain_rc=1
echo "boot chain done after ${SECONDS}s"
rc=0
summary=$cache/guest/summary.txt
: > "$summary"
/usr/bin/python3 target/check.py "$cache/guest" yaffs2 | tee -a "$summary" || rc=1
/usr/bin/python3 target/check.py "$cache/guest" bare | tee -a "$summary" || rc=1
/usr/bin/python3 target/check.py "$cache/guest" nor | tee -a "$summary" || rc=1
/usr/bin/python3 target/check.py "$cache/guest" nor_fresh | tee -a "$summary" || rc=1
/usr/bin/python3 target/check.py "$cache/guest" squashfs | tee -a "$summary" || rc=1
/usr/bin/python3 target/check.py "$cache/guest" squashfs_fresh | tee -a "$summary" || rc=1
/usr/bin/python3 target/sim_compare.py "$host" "$cache/guest" nand | tee -a "$summary" || rc=1
/usr/bin/python3 target/sim_compare.py "$host" "$cache/guest" nor | tee -a "$summary" || rc=1
tee -a "$summary" < "$cache/chain.txt"
[ "$chain_rc" = 0 ] || rc=1
awk '/^[a-z0-9_]+: [0-9]+ passed, [0-9]+ failed$/ {p += $2; f += $4} END {printf "target: %d passed, %d failed\n", p, f}' "$summary"
exit "$rc"
