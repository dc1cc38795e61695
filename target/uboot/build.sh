#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds U-Boot for the slot board of layout 14 on QEMU's virt machine from
# Debian's u-boot source package: qemu_arm_defconfig with the fragment
# qemu_arm_slots.config (redundant environment in CFI flash bank 1) and the
# default environment slots.env, whose bootcmd is boot.cmd on one line.
#   target/uboot/build.sh [OUT_DIR]      (default build/uboot)
# Leaves OUT_DIR/u-boot.bin (the -bios of qemu-system-arm) and
# OUT_DIR/default.env (its default environment, name=value lines) and
# OUT_DIR/build.key. A second run with the same fragment, environment,
# boot.cmd and source version returns at once. The source package comes
# through a private apt state folder under OUT_DIR, with deb-src entries at
# the addresses of the machine's own Debian archive; the machine's apt lists
# are never touched. Build tools: scripts/setup.sh --list uboot.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${1:-$top/build/uboot}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=${UBOOT_JOBS:-$(nproc)}
say() { echo "uboot build: $*"; }

# ----- the source package, through a private apt state --------------------
apt=$out/apt
apt_get() { APT_CONFIG=$apt/apt.conf apt-get -q "$@"; }
debian_sources() {  # deb-src lines of the machine's enabled Debian entries
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && awk '$1 == "deb" && $2 ~ /debian/ { $1 = "deb-src"; print }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: URIs, Suites, Components and Signed-By of each.
    awk 'function flush() { if (types ~ /(^| )deb( |$)/ && uris ~ /debian/)
           for (i = 1; i <= n; i++) { split(suites, s, " ")
             for (j in s) printf "deb-src %s%s %s %s\n", key, u[i], s[j], comps }
           types = uris = suites = comps = key = ""; n = 0 }
         /^[ \t]*$/ { flush(); next }
         /^#/ { next }
         /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
         /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0; n = split($0, u, " ") }
         /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
         /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
         /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); key = "[signed-by=" $0 "] " }
         END { flush() }' "$f"
  done
}
fetch_source() {
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$apt/src"
  debian_sources >"$apt/sources.list"
  [ -s "$apt/sources.list" ] || { echo "uboot build: no Debian archive in /etc/apt" >&2; exit 1; }
  {
    echo "Dir::State \"$apt\"; Dir::State::Lists \"$apt/lists\"; Dir::Cache \"$apt/cache\";"
    echo "Dir::Etc::SourceList \"$apt/sources.list\"; Dir::Etc::SourceParts \"$apt/parts\";"
    # root would hand the downloads to _apt, which may not enter OUT_DIR
    [ "$(id -u)" -ne 0 ] || echo 'APT::Sandbox::User "root";'
  } >"$apt/apt.conf"
  say "apt-get update (private state in $apt)"
  apt_get update >"$apt/update.log" 2>&1 || { cat "$apt/update.log" >&2; exit 1; }
  rm -rf "$apt/src" && mkdir -p "$apt/src"
  say "apt-get source u-boot"
  (cd "$apt/src" && apt_get source --download-only u-boot >"$apt/source.log" 2>&1) ||
    { cat "$apt/source.log" >&2; exit 1; }
}
dsc() { find "$apt/src" -maxdepth 1 -name 'u-boot_*.dsc' 2>/dev/null | head -1; }
[ -n "$(dsc)" ] || fetch_source
version=$(awk '/^Version:/ { print $2; exit }' "$(dsc)")

# ----- the cache key ---------------------------------------------------------
key=$( { echo "u-boot $version"; cat "$here/qemu_arm_slots.config" "$here/slots.env" "$here/boot.cmd" \
         "$here/make-bootcmd.sh" "$0"; } | sha256sum | cut -d' ' -f1)
if [ -s "$out/u-boot.bin" ] && [ "$(cat "$out/build.key" 2>/dev/null)" = "$key" ]; then
  say "up to date: $out/u-boot.bin (u-boot $version)"
  exit 0
fi

# ----- unpack, configure, build ---------------------------------------------
if ! command -v bison >/dev/null || ! command -v flex >/dev/null; then
  echo "uboot build: build tools missing (scripts/setup.sh --list uboot)" >&2
  exit 1
fi
tree=$out/src
rm -rf "$tree" "$out/u-boot.bin" "$out/build.key"
say "unpacking u-boot $version"
dpkg-source --no-check -x "$(dsc)" "$tree" >"$out/unpack.log" 2>&1 || { cat "$out/unpack.log" >&2; exit 1; }
# The default environment: the board's part (slots.env) and bootcmd, the
# script on one line made from boot.cmd now.
{ sed '/^#/d' "$here/slots.env"; printf 'bootcmd=%s\n' "$("$here/make-bootcmd.sh")"; } >"$tree/slots.env"
cross=arm-linux-gnueabihf-
mk() { make -C "$tree" -j"$jobs" CROSS_COMPILE=$cross "$@"; }
say "configuring qemu_arm_defconfig + qemu_arm_slots.config"
mk qemu_arm_defconfig >"$out/build.log" 2>&1
(cd "$tree" && scripts/kconfig/merge_config.sh -m .config "$here/qemu_arm_slots.config") >>"$out/build.log" 2>&1
mk olddefconfig >>"$out/build.log" 2>&1
# Every line of the fragment must have survived: a symbol that Kconfig
# dropped (a typo, an unmet dependency) is an error, not a silent default.
while IFS= read -r line; do
  case "$line" in "# CONFIG_"*" is not set") ;; "" | "#"*) continue ;; esac
  grep -qxF "$line" "$tree/.config" || { echo "uboot build: not in .config: $line" >&2; exit 1; }
done <"$here/qemu_arm_slots.config"
say "building with $jobs jobs"
start=$(date +%s)
mk >>"$out/build.log" 2>&1 || { tail -n 40 "$out/build.log" >&2; exit 1; }
cp "$tree/u-boot.bin" "$out/u-boot.bin"
cp "$tree/.config" "$out/u-boot.config"
cp "$tree/slots.env" "$out/default.env"
echo "$key" >"$out/build.key"
say "built $out/u-boot.bin (u-boot $version) in $(($(date +%s) - start)) s"
