#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The one installer of the project's Debian packages, used by every command.
#   scripts/setup.sh --list NAME...     the packages of scripts/packages/NAME.txt:
#                                       build (building the tool), demo (scripts/demo.sh),
#                                       test (scripts/test.sh and the other developer commands)
#   scripts/setup.sh                    the same as --list test
#   scripts/setup.sh PKG...             these packages (PKG:armhf for the recorder's)
#   scripts/setup.sh --armhf PKG...     adds armhf to dpkg's architectures first
# A list names one package a line; a line "@NAME" takes in list NAME.
# Installs only what is missing, without recommends, and prints one line a
# step; apt's own output goes to build/logs/setup.log, printed when a step
# fails. While it installs, a policy-rc.d refuses every service start, and
# afterwards every service the install enabled is disabled again, so a server
# package (tftpd-hpa, nginx, vsftpd) neither runs on this machine now nor at
# its next boot; the tests start their servers inside their own namespaces.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
armhf=0
if [ "${1:-}" = "--armhf" ]; then armhf=1; shift; fi
list_packages() {  # NAME: the packages of a list, its "@NAME" lines expanded
  local file=$top/scripts/packages/$1.txt line
  [ -f "$file" ] || { echo "setup: no package list $1 ($file)" >&2; exit 2; }
  while read -r line; do
    case "$line" in
      "" | "#"*) ;;
      @*) list_packages "${line#@}" ;;
      *) echo "$line" ;;
    esac
  done <"$file"
}
wanted=()
if [ $# -eq 0 ]; then set -- --list test; fi
while [ $# -gt 0 ] && [ "$1" = "--list" ]; do
  [ $# -ge 2 ] || { echo "setup: --list needs a list name (build, demo, test)" >&2; exit 2; }
  listed=$(list_packages "$2") || exit 2
  mapfile -t -O "${#wanted[@]}" wanted <<<"$listed"
  shift 2
done
wanted+=("$@")

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
add_arch=0
if [ "$armhf" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then add_arch=1; fi
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ "$add_arch" -eq 0 ] && exit 0

mkdir -p "$top/build/logs"
log=$top/build/logs/setup.log
: >"$log"
step() {  # DESCRIPTION COMMAND...
  local what=$1
  shift
  echo "setup: $what"
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: failed: $what; its log ($log):" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  # Removed on every way out; a policy-rc.d the machine already had is left alone.
  trap '$sudo rm -f "$policy"' EXIT
  printf '#!/bin/sh\n# Written by scripts/setup.sh while it installs: no service starts.\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
fi
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
if [ "$add_arch" -eq 1 ]; then
  step "adding the armhf architecture to dpkg (for the recorder's cross build)" $sudo dpkg --add-architecture armhf
fi
# Services enabled at boot: the systemd units' links and the SysV scripts.
enabled_services() {
  { find /etc/systemd/system -path '*.wants/*'
    find /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d -name 'S*' -printf '%f\n' | sed 's/^S[0-9]*//'
  } 2>/dev/null | sort -u || true
}
disable() {  # a unit's link or a SysV script's name
  case "$1" in
    /*) if command -v systemctl >/dev/null; then $sudo systemctl disable "$(basename "$1")"; else $sudo rm -f "$1"; fi ;;
    *) $sudo update-rc.d "$1" disable ;;
  esac
}
before=$(enabled_services)
step "apt-get update" apt_get update
step "installing ${#missing[@]} packages: ${missing[*]}" \
  apt_get install -y --no-install-recommends "${missing[@]}"
for service in $(comm -13 <(echo "$before") <(enabled_services)); do
  step "disabling $(basename "$service"), which the install enabled" disable "$service"
done
