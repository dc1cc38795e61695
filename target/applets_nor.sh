# SPDX-License-Identifier: Apache-2.0
# The NOR flash-applet scenarios, shared by the emulated ARM recorder's NOR
# boot (target/scenarios_nor.sh, the kernel's mtdram) and the virtual
# recorder (target/sim_compare.py, layout 10), so that both answer the same
# requests. Needs run(), probe() and $U, $D from the caller. Runs on the
# spare partitions mtd9..mtd11 (4 blocks of 64 KiB each).
P=/sim/bin/mtdprobe
run nor_flashcp_ok $U flashcp -o 0 $D/a100k /dev/mtd9
# NOR programs single bytes: an odd length and file offset are fine.
run nor_flashcp_odd $U flashcp -g 3 -l 4097 -o 0x20000 $D/a_odd /dev/mtd9
run nor_flashcp_unaligned $U flashcp -o 0x800 $D/a100k /dev/mtd10
run nor_flashcp_past_end $U flashcp -o 0x30000 $D/a100k /dev/mtd10
run nor_flashcp_seek_past_end $U flashcp -o 0x100000 $D/empty /dev/mtd10
run nor_eraseall $U flash_eraseall /dev/mtd10
# The requests themselves, one answer each.
run nor_info $P info /dev/mtd11
run nor_isbad $P isbad /dev/mtd11 0x10000
run nor_isbad_unaligned $P isbad /dev/mtd11 0x10
run nor_isbad_at_end $P isbad /dev/mtd11 0x40000
run nor_erase_unaligned $P erase /dev/mtd11 0x800 0x10000
run nor_erase_short $P erase /dev/mtd11 0 0x8000
run nor_erase_past_end $P erase /dev/mtd11 0x30000 0x20000
run nor_erase_at_end $P erase /dev/mtd11 0x40000 0x10000
run nor_erase_ok $P erase /dev/mtd11 0 0x40000
run nor_write_unaligned $P write /dev/mtd11 0x1001 $D/a_odd
run nor_write_across_end $P write /dev/mtd11 0x3f000 $D/a_odd
run nor_write_at_end $P write /dev/mtd11 0x40000 $D/a_odd
run nor_write_past_end $P write /dev/mtd11 0x50000 $D/a_odd
run nor_read_across_end $P read /dev/mtd11 0x3f000 8192 /tmp/nor_read
run nor_read_at_end $P read /dev/mtd11 0x40000 4096 /tmp/nor_read
run nor_read_past_end $P read /dev/mtd11 0x50000 4096 /tmp/nor_read
