# SPDX-License-Identifier: Apache-2.0
# The slot boot decision of a slot board (docs/slots.md, "The boot loader's
# part"); sim/bootsim.py decide() is its model. U-Boot hush only; bootcmd.txt
# is this file on one line (make-bootcmd.sh), boot.scr its image
# (make-bootscr.sh). The board's own part: slot_bootargs (the kernel command
# line without the slot) and slot_boot (loads and starts the kernel of
# ${slot}). The temporaries bs_* are hush variables, so nothing but the counts
# reaches the saved environment; no environment variable may be named bs_*.
# Full-line comments only, and no single quotes (bootcmd.txt goes into
# setenv bootcmd '...').

# Rule 1: the order is the words of BOOT_ORDER that are A or B, each once.
bs_order=none
for bs_w in ${BOOT_ORDER}; do
if test "x${bs_w}" = xA; then
if test "${bs_order}" = none; then bs_order=A; fi
if test "${bs_order}" = B; then bs_order="B A"; fi
fi
if test "x${bs_w}" = xB; then
if test "${bs_order}" = none; then bs_order=B; fi
if test "${bs_order}" = A; then bs_order="A B"; fi
fi
done
if test "${bs_order}" = none; then bs_order="A B"; fi

# Rule 2: a count is one decimal digit, anything else is 0 (string
# comparison: setexpr reads hexadecimal, test's numbers take "08" or " 3").
bs_a=0
bs_b=0
for bs_d in 1 2 3 4 5 6 7 8 9; do
if test "x${BOOT_A_LEFT}" = "x${bs_d}"; then bs_a=${bs_d}; fi
if test "x${BOOT_B_LEFT}" = "x${bs_d}"; then bs_b=${bs_d}; fi
done

# Rule 3: no slot of the order has attempts left: both get the full count.
bs_any=no
for bs_s in ${bs_order}; do
bs_n=${bs_a}
if test ${bs_s} = B; then bs_n=${bs_b}; fi
if test ${bs_n} -gt 0; then bs_any=yes; fi
done
if test ${bs_any} = no; then
setenv BOOT_A_LEFT 3
setenv BOOT_B_LEFT 3
bs_a=3
bs_b=3
fi

# Rule 4: the first slot with attempts left, its count decremented and saved
# (with the reset) before its kernel starts; a start that returns goes on to
# the next. For 1..9 setexpr's hexadecimal difference is the decimal one.
for bs_s in ${bs_order}; do
bs_n=${bs_a}
if test ${bs_s} = B; then bs_n=${bs_b}; fi
if test ${bs_n} -gt 0; then
setexpr BOOT_${bs_s}_LEFT ${bs_n} - 1
setenv slot
setenv bootargs
saveenv
echo "slot boot: starting ${bs_s}"
setenv slot ${bs_s}
setenv bootargs "${slot_bootargs} update.slot=${bs_s}"
run slot_boot
echo "slot boot: ${bs_s} did not start"
fi
done
echo "slot boot: no slot started"
