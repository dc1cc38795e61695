#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Writes boot.cmd as one line, the value of bootcmd (bootcmd.txt): comments,
# blank lines and indentation dropped, the lines joined by "; ", or by a space
# after then, do and else.
#   target/uboot/make-bootcmd.sh > target/uboot/bootcmd.txt
set -eu
awk '
  { sub(/^[ \t]+/, ""); sub(/[ \t]+$/, "") }
  /^#/ || $0 == "" { next }
  { out = out sep $0; sep = ($0 ~ /(^|[ ;])(then|do|else)$/) ? " " : "; " }
  END { print out }
' "$(dirname "$0")/boot.cmd"
