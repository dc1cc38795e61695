#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prepares this machine for the target tests: the armhf architecture in apt,
# the cross compiler, the armhf libraries the tool links against, qemu, and the
# Debian packages the emulated recorder is made of (kernel, BusyBox, dash),
# fetched with apt-get download and unpacked with dpkg -x under the cache
# folder given as $1 (never installed: an armhf BusyBox would replace the
# host's). Re-running it only fills in what is missing.
set -euo pipefail
cache=${1:?usage: setup.sh CACHE_DIR}
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" --armhf g++-arm-linux-gnueabihf qemu-user-static qemu-system-arm make xz-utils squashfs-tools \
  libcurl4-openssl-dev:armhf libssl-dev:armhf libmxml-dev:armhf libgtest-dev:armhf libstdc++6:armhf libgcc-s1:armhf \
  libubootenv-dev:armhf

# Packages of the guest: the newest armmp kernel of the archive, BusyBox, dash,
mkdir -p "$cache/deb" "$cache/root"
kernel=$(apt-cache search --names-only '^linux-image-[0-9.]+-[0-9]+-armmp$' | awk '{print $1}' | sort -V | tail -1)
[ -n "$kernel" ] || { echo "target setup: no armmp kernel package found" >&2; exit 1; }
# tftpd-hpa is the recorder's TFTP server, nginx its HTTP and HTTPS server
# (Range requests, TLS, HTTP/2) and vsftpd its FTP server (a local user
# through PAM's pam_unix), with the libraries that the host does not carry
# for armhf.
for p in "$kernel" busybox-static dash tftpd-hpa libwrap0 libnsl2 libtirpc3 nginx libpcre2-8-0 libcrypt1 \
         vsftpd libpam0g libpam-modules libaudit1 libcap-ng0 libcap2 libselinux1; do
  if [ ! -e "$cache/deb/$p.done" ]; then
    rm -f "$cache"/deb/"${p}"_*.deb
    echo "target setup: fetching $p:armhf for the guest"
    (cd "$cache/deb" && { apt-get download -qq "$p:armhf" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true; })
    deb=$(ls "$cache"/deb/"${p}"_*_armhf.deb)
    rm -rf "$cache/root/$p" && mkdir -p "$cache/root/$p"
    dpkg -x "$deb" "$cache/root/$p"
    touch "$cache/deb/$p.done"
  fi
done
echo "$kernel" > "$cache/kernel.name"

# The kernel modules the armmp kernel lacks (mtdram, the CFI flash driver),
# built out of tree for exactly the guest's kernel (target/kmod.sh).
"$top/target/kmod.sh" "$cache" "$kernel"
