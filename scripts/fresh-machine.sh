#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command of the README the way a newcomer would: on a brand-new,
# minimal Debian 12 machine that has nothing but git and ca-certificates.
#   scripts/fresh-machine.sh [--keep] [COMMAND...]    default: scripts/test.sh
# Makes the root with mmdebstrap (minbase, from this machine's own apt
# sources), clones the checked-out commit into /root/update there (what is
# not committed is not in it), and enters it as real root with its own mount
# and PID namespaces and pivot_root (a plain chroot refuses the user and
# network namespaces the tests make). /proc, /sys, a small /dev and /run
# are its own; the network is this machine's, for apt. Nothing is kept
# between runs: the root is made anew and removed afterwards (--keep leaves
# it in build/fresh-machine/ for a look). Exits with the command's status.
# Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
keep=0
if [ "${1:-}" = "--keep" ]; then keep=1; shift; fi
[ $# -gt 0 ] || set -- scripts/test.sh
[ "$(id -u)" -eq 0 ] || { echo "fresh-machine: needs root (namespaces, mounts, pivot_root)" >&2; exit 2; }
commit=$(git -C "$top" rev-parse HEAD)
[ -z "$(git -C "$top" status --porcelain)" ] ||
  echo "fresh-machine: uncommitted changes are not part of the fresh machine (it clones $commit)"

"$top/scripts/setup.sh" mmdebstrap
base=$top/build/fresh-machine
mkdir -p "$base"
# Each run its own root, so that runs side by side never share one.
root=$(mktemp -d "$base/root.XXXXXX")
chmod 755 "$root"
log=$root.mmdebstrap.log
cleanup() {
  if [ "$keep" -eq 1 ]; then echo "fresh-machine: kept $root"; return; fi
  # The namespaces, and with them every mount below the root, end with the command.
  rm -rf --one-file-system "$root" "$log"
}
trap cleanup EXIT

# This machine's apt sources, and the apt settings that decide whether they
# can be reached (a proxy, the archive's Release dates).
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && grep -q -v -E '^\s*(#|$)' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "fresh-machine: this machine has no apt sources" >&2; exit 2; }
aptopts=()
while IFS= read -r line; do
  aptopts+=(--aptopt="$line")
done < <(apt-config dump | grep -E '^Acquire::(https?::Proxy|Check-Valid-Until|Check-Date) ')

SECONDS=0
echo "fresh-machine: making a minimal Debian 12 root (log: $log)"
if ! mmdebstrap --variant=minbase --include=git,ca-certificates "${aptopts[@]}" bookworm "$root" \
    "${sources[@]}" >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  exit 1
fi
git clone -q --no-hardlinks "$top" "$root/root/update"
git -C "$root/root/update" checkout -q --detach "$commit"
echo "fresh-machine: root ready after ${SECONDS}s, commit $commit; running: $*"

# Inside new mount and PID namespaces: give the root its own system mounts,
# make it the root, drop the old one and start the command with a clean
# environment, as a login on a new machine would have.
# --kill-child: when unshare ends, the namespace's first process is killed and
# with it every process inside, so nothing runs on in the root when it is
# removed. unshare itself ignores SIGINT and SIGTERM while it waits (and a
# namespace's first process ignores them too), so a signal to this script
# ends it with SIGKILL.
status=0
unshare --mount --pid --fork --kill-child --propagation private -- /bin/bash -euo pipefail -c '
  root=$1
  shift
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount -t tmpfs -o mode=755 tmpfs "$root/dev"
  for d in null zero full random urandom tty; do
    touch "$root/dev/$d"
    mount --bind "/dev/$d" "$root/dev/$d"
  done
  [ -e /dev/kvm ] && touch "$root/dev/kvm" && mount --bind /dev/kvm "$root/dev/kvm"
  # A Debian machine has the tun device; the tap links of the fleet rig need it.
  if [ -e /dev/net/tun ]; then
    mkdir -p "$root/dev/net" && touch "$root/dev/net/tun" && mount --bind /dev/net/tun "$root/dev/net/tun"
  fi
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs tmpfs "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cd "$root"
  mkdir -p old-root
  pivot_root . old-root
  umount -l /old-root
  rmdir /old-root
  cd /root/update
  exec env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" "$@"
' fresh-machine "$root" "$@" <&0 &
inside=$!
trap 'kill -KILL $inside 2>/dev/null; wait $inside 2>/dev/null; exit 130' INT TERM
wait $inside || status=$?
echo "fresh-machine: '$*' ended with status $status after ${SECONDS}s"
exit "$status"
