# SPDX-License-Identifier: Apache-2.0
# What every scenario script of the emulated ARM recorder shares, sourced by
# each: a case leaves NAME.out, NAME.err and NAME.rc under /results/cases for
# the host-side checker (target/check.py).
C=/results/cases
mkdir -p $C

run() {
  name=$1
  shift
  # A case that hangs is ended and fails; nothing waits on the console.
  timeout -s KILL 300 "$@" < /dev/null > "$C/$name.out" 2> "$C/$name.err"
  echo "$?" > "$C/$name.rc"
  echo "case $name: $(cat "$C/$name.rc")"
}

# Keeps what a job left in /tmp and /var (progress, log, record).
keep() {
  mkdir -p "/results/$1"
  for f in /tmp/update_rate.log /var/log/update.log /var/runtime/log/update_record.log; do
    [ -e "$f" ] && cp "$f" "/results/$1/"
  done
  [ -e /tmp/Program.bin ] && echo present > "/results/$1/tmp_package"
  ls /tmp > "/results/$1/tmp_list"
}
