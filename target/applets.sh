# SPDX-License-Identifier: Apache-2.0
# The flash-applet scenarios, shared by the emulated ARM recorder
# (target/scenarios.sh) and the virtual recorder (target/sim_compare.py), so
# that the kernel's MTD and the simulated one answer the same requests. Needs
# run(), inject() and $U, $D from the caller. inject KIND MTD BLOCK arms the
# virtual recorder's fault where the kernel's nandsim has it from the boot on.
# ---- flash applets on the spare partitions (mtd9..mtd11, 4 blocks each;
# block 1 of mtd10 is factory-bad) ----
run flashcp_ok $U flashcp -g 0 -l 307200 -o 0 $D/a300k /dev/mtd9
run flashcp_offset_in_file $U flashcp -g 4096 -l 8192 -o 0x60000 $D/a300k /dev/mtd9
run flashcp_partial_page $U flashcp -o 0 $D/a_odd /dev/mtd11
run flashcp_unaligned $U flashcp -o 0x800 $D/a100k /dev/mtd11
run flashcp_past_end $U flashcp -o 0x60000 $D/a300k /dev/mtd11
run flashcp_bad_block $U flashcp -o 0 $D/a300k /dev/mtd10
run flashcp_seek_past_end $U flashcp -o 0x100000 $D/empty /dev/mtd11
run flashcp_not_mtd $U flashcp $D/a100k $D/a_odd
run flashcp_usage $U flashcp -v $D/a100k /dev/mtd11
run eraseall_bad_block $U flash_eraseall /dev/mtd10
# Block 3 of mtd10 is worn out: its second erase fails.
inject erase 10 3
run eraseall_worn_block $U flash_eraseall /dev/mtd10
run eraseall_file $U flash_eraseall $D/a_odd
# A page programmed twice without an erase between.
run nandwrite_first /usr/sbin/nandwrite -p /dev/mtd11 -g 0 -l 4096 -m $D/nw4k
run nandwrite_again /usr/sbin/nandwrite -p /dev/mtd11 -g 0 -l 4096 -m $D/nw4k
run eraseall_mtd11 $U flash_eraseall /dev/mtd11
run flashcp_len0 $U flashcp -o 0x20000 $D/a100k /dev/mtd11
# The system's busybox hands the applets to the tool.
run busybox_flashcp /bin/busybox flashcp -o 0x40000 $D/a100k /dev/mtd11

