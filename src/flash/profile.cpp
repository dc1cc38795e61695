// SPDX-License-Identifier: Apache-2.0
// The board profiles, the flash layouts, their index tables and the selection
// of the run's profile.
//
// A board and a flash map are one row each, with named slots and entries; the
// profile records, the layout maps and both index tables are made from the
// rows at compile time, and static checks hold the rows together. All of it
// is constant. The selection copies the chosen profile into one process-wide
// record and attaches the chosen layout there, once, on the main thread before
// any other thread exists; afterwards it is only read.
#include "flash/profile.h"

#include <array>
#include <cstddef>
#include <iterator>

#include "build_config.h"

namespace {

using namespace upd;

// ---- Boards ---------------------------------------------------------------

// One slot of a board row: its role and what the board has there.
struct SLOT_CELL_S {
  int iSlot = kSlotNone;  // ProfileSlot; kSlotNone ends the row's cells
  uint32_t ulFileIndex = 0;
  const char* pszDevName = nullptr;
};

// One board: the profile's scalar fields and the slots it has, in any order.
// A slot the row does not name has position 0 and no device.
struct BOARD_ROW_S {
  uint32_t ulId;
  uint32_t ulFlag;
  uint32_t ulFlashType;
  uint32_t ulSupportMask;
  SLOT_CELL_S astSlots[kProfileSlots];
};

// clang-format off
constexpr BOARD_ROW_S kBoards[] = {
    {.ulId = 0, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportMask = 0xff,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd6"},
                  {kSlotSpare7, 9, "/dev/mtd7"}}},
    {.ulId = 1, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportMask = 0x1f,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotSpare7, 9, "/dev/mtd6"}}},
    {.ulId = 2, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportMask = 0x1f,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd6"},
                  {kSlotSpare7, 9, "/dev/mtd7"}}},
    {.ulId = 3, .ulFlag = 0, .ulFlashType = FLASH_TYPE_NOR, .ulSupportMask = 0x7ff,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd6"},
                  {kSlotSpare7, 9, "/dev/mtd8"}, {kSlotSpare8, 1, "/dev/mtd2"}, {kSlotSpare9, 7, "/dev/mtd2"},
                  {kSlotSlaveUboot, 11, "/dev/mtd9"}, {kSlotSlaveKernel, 12, "/dev/mtd10"},
                  {kSlotSlaveProgram, 13, "/dev/mtd11"}}},
    {.ulId = 4, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NOR, .ulSupportMask = 0xff,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd7"},
                  {kSlotSpare7, 9, "/dev/mtd8"}, {kSlotSpare8, 1, "/dev/mtd2"}, {kSlotSpare9, 7, "/dev/mtd2"}}},
    {.ulId = 5, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NOR, .ulSupportMask = 0x7f,
     .astSlots = {{kSlotSpare0, 0, "/dev/parttable"}, {kSlotUboot, 1, "/dev/sda1"}, {kSlotSpare2, 10, "/dev/bootlogo_zh"},
                  {kSlotConfig, 2, "/dev/sda7"}, {kSlotKernel, 3, "/dev/sda3"}, {kSlotProgram, 4, "/dev/sda8"},
                  {kSlotWeb, 5, "/dev/sda6"}, {kSlotSpare8, 6, "/dev/bootlogo_en"},
                  {kSlotSpare9, 7, "/dev/bootlogo_non"}, {kSlotSlaveKernel, 12, "/dev/sda5"}}},
    {.ulId = 6, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportMask = 0x8ff,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotConfig, 2, "/dev/mtd3"}, {kSlotKernel, 3, "/dev/mtd4"},
                  {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd6"}, {kSlotSpare7, 9, "/dev/mtd7"},
                  {kSlotTvConfig, 11, "/dev/mtd9"}}},
    {.ulId = 7, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportMask = 0xff,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd6"},
                  {kSlotSpare7, 9, "/dev/mtd8"}, {kSlotSpare8, 1, "/dev/mtd2"}, {kSlotSpare9, 7, "/dev/mtd2"},
                  {kSlotSlaveUboot, 11, "/dev/mtd9"}, {kSlotSlaveKernel, 12, "/dev/mtd10"},
                  {kSlotSlaveProgram, 13, "/dev/mtd11"}}},
    {.ulId = 8, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportMask = 0x8ff,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotConfig, 2, "/dev/mtd3"}, {kSlotKernel, 3, "/dev/mtd4"},
                  {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd6"}, {kSlotSpare7, 9, "/dev/mtd7"},
                  {kSlotTvConfig, 11, "/dev/mtd9"}}},
    {.ulId = 9, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportMask = 0xff,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd6"},
                  {kSlotSpare7, 9, "/dev/mtd7"}}},
    {.ulId = 10, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NOR, .ulSupportMask = 0xdf,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotSpare7, 9, "/dev/mtd7"},
                  {kSlotSpare8, 1, "/dev/mtd2"}, {kSlotSpare9, 7, "/dev/mtd2"}}},
    {.ulId = 11, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NOR, .ulSupportMask = 0xdf,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotSpare7, 9, "/dev/mtd7"},
                  {kSlotSpare8, 1, "/dev/mtd2"}, {kSlotSpare9, 7, "/dev/mtd2"}}},
    {.ulId = 12, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NOR, .ulSupportMask = 0xdf,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotSpare7, 9, "/dev/mtd7"},
                  {kSlotSpare8, 1, "/dev/mtd2"}, {kSlotSpare9, 7, "/dev/mtd2"}}},
#if UPDATE_SLOTS_AB
    // The slot boards: board 9 (NAND) and board 10 (NOR) with two copies of
    // the firmware. The devices here are slot A's; slot B's are in the map.
    {.ulId = 13, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NAND, .ulSupportMask = 0xff,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotWeb, 5, "/dev/mtd6"},
                  {kSlotSpare7, 9, "/dev/mtd7"}}},
    {.ulId = 14, .ulFlag = 1, .ulFlashType = FLASH_TYPE_NOR, .ulSupportMask = 0xdf,
     .astSlots = {{kSlotUboot, 0, "/dev/mtd1"}, {kSlotSpare2, 1, "/dev/mtd2"}, {kSlotConfig, 2, "/dev/mtd3"},
                  {kSlotKernel, 3, "/dev/mtd4"}, {kSlotProgram, 4, "/dev/mtd5"}, {kSlotSpare7, 9, "/dev/mtd7"},
                  {kSlotSpare8, 1, "/dev/mtd2"}, {kSlotSpare9, 7, "/dev/mtd2"}}},
#endif
};
// clang-format on

constexpr DEVICE_PROFILE_S ToProfile(const BOARD_ROW_S& stRow) {
  DEVICE_PROFILE_S stProfile{stRow.ulFlag, stRow.ulFlashType, stRow.ulSupportMask, {}, nullptr};
  for (const SLOT_CELL_S& stCell : stRow.astSlots) {
    if (stCell.iSlot == kSlotNone) break;
    stProfile.astPart[stCell.iSlot] = {stCell.ulFileIndex, stCell.pszDevName};
  }
  return stProfile;
}

template <size_t N>
constexpr std::array<DEVICE_PROFILE_S, N> ToProfiles(const BOARD_ROW_S (&astRows)[N]) {
  std::array<DEVICE_PROFILE_S, N> astProfiles{};
  for (size_t i = 0; i < N; ++i) astProfiles[i] = ToProfile(astRows[i]);
  return astProfiles;
}

// A board names each slot at most once and has an id of its own.
constexpr bool BoardsHoldTogether() {
  for (size_t i = 0; i < std::size(kBoards); ++i) {
    int aiNamed[kProfileSlots] = {};
    for (const SLOT_CELL_S& stCell : kBoards[i].astSlots) {
      if (stCell.iSlot != kSlotNone && ++aiNamed[stCell.iSlot] > 1) return false;
    }
    for (size_t j = i + 1; j < std::size(kBoards); ++j) {
      if (kBoards[j].ulId == kBoards[i].ulId) return false;
    }
  }
  return true;
}
static_assert(BoardsHoldTogether(), "each board names a slot once and has its own id");

constexpr std::array<DEVICE_PROFILE_S, std::size(kBoards)> kProfiles = ToProfiles(kBoards);

constexpr std::array<DEVICE_PROFILE_ENTRY_S, std::size(kBoards)> MakeProfileIndex() {
  std::array<DEVICE_PROFILE_ENTRY_S, std::size(kBoards)> astIndex{};
  for (size_t i = 0; i < std::size(kBoards); ++i) astIndex[i] = {kBoards[i].ulId, &kProfiles[i]};
  return astIndex;
}
constexpr std::array<DEVICE_PROFILE_ENTRY_S, std::size(kBoards)> kProfileIndex = MakeProfileIndex();

// ---- Flash layouts --------------------------------------------------------

constexpr uint32_t kErase128K = 0x20000;
constexpr uint32_t kErase64K = 0x10000;
[[maybe_unused]] constexpr uint32_t kErase256K = 0x40000;
constexpr uint32_t kNandPage = 2048;
constexpr uint32_t kNorPage = 1;

// One entry of a layout row: its role, name and place, and the MTD device
// number the boards give it (-1: none of its own).
struct LAYOUT_CELL_S {
  int iEntry = -1;  // LayoutEntry; -1 ends the row's cells
  const char* pszName = "";
  uint32_t ulOffset = 0;
  uint32_t ulSize = 0;
  int iMtd = -1;
};

// One flash map: its id, the boards' chip and the entries it has, in any
// order. An entry the row does not name is empty (all zero); the erase size
// of every named entry is the chip's. A map with two firmware slots also
// names slot B's partitions and the two copies of the boot loader's
// environment (sectors of an erase block each, as fw_env.config gives them).
struct LAYOUT_ROW_S {
  uint32_t ulId;
  uint32_t ulFlashType;
  uint32_t ulEraseSize;
  uint32_t ulPageSize;
  LAYOUT_CELL_S astCells[kLayoutEntries];
  LAYOUT_SLOTS_S stSlots = {};
};

// clang-format off
constexpr LAYOUT_ROW_S kLayouts[] = {
    {.ulId = 8, .ulFlashType = FLASH_TYPE_NAND, .ulEraseSize = kErase128K, .ulPageSize = kNandPage,
     .astCells = {{kEntryChip, "chip", 0x300000, 0x7d00000, 0},
                  {kEntryUboot, "uboot", 0x300000, 0x680000, 1},
                  {kEntryEnv, "fenv", 0xd80000, 0xc0000, 2},
                  {kEntryConfig, "config", 0x1080000, 0x800000, 3},
                  {kEntryKernel, "kernel", 0x1880000, 0x1100000, 4},
                  {kEntryProgram, "program", 0x2980000, 0x3de0000, 5},
                  {kEntryWeb, "ActiveX", 0x7400000, 0xc00000, 6},
                  {kEntryBackEnv, "backenv", 0x6880000, 0xc0000, 7},
                  {kEntryCustom, "custom", 0x7340000, 0xc0000, 8},
                  {kEntryLogoZh, "bootlogo_zh.gz", 0xfc0000, 0xc0000},
                  {kEntryLogoEn, "bootlogo_en.gz", 0xf00000, 0xc0000},
                  {kEntryLogoNon, "bootlogo_non.gz", 0xe40000, 0xc0000},
                  {kEntryOtherEnv, "env", 0x980000, 0x400000},
                  {kEntryTvConfig, "tvconfig", 0x6940000, 0xa00000, 9},
                  {kEntryEraseCount, "erasecnt", 0x6860000, 0x20000},
                  {kEntryPanic, "panic", 0x6760000, 0x100000}}},
    {.ulId = 9, .ulFlashType = FLASH_TYPE_NAND, .ulEraseSize = kErase128K, .ulPageSize = kNandPage,
     .astCells = {{kEntryChip, "chip", 0x0, 0x8000000, 0},
                  {kEntryUboot, "uboot", 0x0, 0xc0000, 1},
                  {kEntryEnv, "env", 0x140000, 0x80000, 2},
                  {kEntryConfig, "config", 0x340000, 0xa00000, 3},
                  {kEntryKernel, "kernel", 0xd40000, 0x800000, 4},
                  {kEntryProgram, "program", 0x1ec0000, 0x6140000, 5},
                  {kEntryWeb, "ActiveX", 0x1540000, 0x7c0000, 6},
                  {kEntryBackEnv, "backenv", 0x1d40000, 0x80000, 7},
                  {kEntryCustom, "custom", 0x1dc0000, 0x100000, 8},
                  {kEntryLogoZh, "bootlogo_zh.gz", 0x1c0000, 0x80000},
                  {kEntryLogoEn, "bootlogo_en.gz", 0x240000, 0x80000},
                  {kEntryLogoNon, "bootlogo_non.gz", 0x2c0000, 0x80000},
                  {kEntryOtherEnv, "fenv", 0xc0000, 0x80000},
                  {kEntryEraseCount, "erasecnt", 0x1d20000, 0x20000},
                  {kEntryPreviewLogo, "previewlogo.gz", 0x1d00000, 0x20000}}},
    {.ulId = 10, .ulFlashType = FLASH_TYPE_NOR, .ulEraseSize = kErase64K, .ulPageSize = kNorPage,
     .astCells = {{kEntryChip, "chip", 0x0, 0x1000000, 0},
                  {kEntryUboot, "uboot", 0x0, 0x60000, 1},
                  {kEntryEnv, "env", 0x60000, 0x10000, 2},
                  {kEntryConfig, "config", 0x70000, 0x60000, 3},
                  {kEntryKernel, "kernel", 0xd0000, 0x1b0000, 4},
                  {kEntryProgram, "program", 0x280000, 0xd60000, 5},
                  {kEntryBackEnv, "backenv", 0xfe0000, 0x10000, 7},
                  {kEntryCustom, "custom", 0xff0000, 0x10000, 8},
                  {kEntryLogoZh, "bootlogo_zh.gz", 0x6b000, 0x5000},
                  {kEntryLogoEn, "bootlogo_en.gz", 0x66000, 0x5000},
                  {kEntryLogoNon, "bootlogo_non.gz", 0x61000, 0x5000}}},
    {.ulId = 11, .ulFlashType = FLASH_TYPE_NOR, .ulEraseSize = kErase64K, .ulPageSize = kNorPage,
     .astCells = {{kEntryChip, "chip", 0x0, 0x1000000, 0},
                  {kEntryUboot, "uboot", 0x0, 0x60000, 1},
                  {kEntryEnv, "env", 0x60000, 0x10000, 2},
                  {kEntryConfig, "config", 0x70000, 0x60000, 3},
                  {kEntryKernel, "kernel", 0xd0000, 0x210000, 4},
                  {kEntryProgram, "program", 0x2e0000, 0xcb0000, 5},
                  {kEntryBackEnv, "backenv", 0xfe0000, 0x10000, 7},
                  {kEntryCustom, "custom", 0xff0000, 0x10000, 8},
                  {kEntryLogoZh, "bootlogo_zh.gz", 0x6b000, 0x5000},
                  {kEntryLogoEn, "bootlogo_en.gz", 0x66000, 0x5000},
                  {kEntryLogoNon, "bootlogo_non.gz", 0x61000, 0x5000},
                  {kEntryCustomLogo, "customlogo.gz", 0xfa0000, 0x40000},
                  {kEntryPreviewLogo, "previewlogo.gz", 0xf90000, 0x10000}}},
    {.ulId = 12, .ulFlashType = FLASH_TYPE_NOR, .ulEraseSize = kErase64K, .ulPageSize = kNorPage,
     .astCells = {{kEntryChip, "chip", 0x0, 0x1000000, 0},
                  {kEntryUboot, "uboot", 0x0, 0x50000, 1},
                  {kEntryEnv, "env", 0x50000, 0x10000, 2},
                  {kEntryConfig, "config", 0x60000, 0x60000, 3},
                  {kEntryKernel, "kernel", 0xc0000, 0x210000, 4},
                  {kEntryProgram, "program", 0x2d0000, 0xca0000, 5},
                  {kEntryBackEnv, "backenv", 0xfe0000, 0x10000, 7},
                  {kEntryCustom, "custom", 0xff0000, 0x10000, 8},
                  {kEntryLogoZh, "bootlogo_zh.gz", 0x5b000, 0x5000},
                  {kEntryLogoEn, "bootlogo_en.gz", 0x56000, 0x5000},
                  {kEntryLogoNon, "bootlogo_non.gz", 0x51000, 0x5000},
                  {kEntryPanic, "panic", 0xf70000, 0x20000},
                  {kEntryCustomLogo, "customlogo.gz", 0xfa0000, 0x40000},
                  {kEntryPreviewLogo, "previewlogo.gz", 0xf90000, 0x10000}}},
#if UPDATE_SLOTS_AB
    // Map 9 with a smaller program partition, so that kernel, web plug-in and
    // program fit twice; the environment's two copies are "env" and "backenv".
    {.ulId = 13, .ulFlashType = FLASH_TYPE_NAND, .ulEraseSize = kErase128K, .ulPageSize = kNandPage,
     .astCells = {{kEntryChip, "chip", 0x0, 0x8000000, 0},
                  {kEntryUboot, "uboot", 0x0, 0xc0000, 1},
                  {kEntryEnv, "env", 0x140000, 0x80000, 2},
                  {kEntryConfig, "config", 0x340000, 0xa00000, 3},
                  {kEntryKernel, "kernel_a", 0xd40000, 0x800000, 4},
                  {kEntryProgram, "program_a", 0x1ec0000, 0x28c0000, 5},
                  {kEntryWeb, "ActiveX_a", 0x1540000, 0x7c0000, 6},
                  {kEntryBackEnv, "backenv", 0x1d40000, 0x80000, 7},
                  {kEntryCustom, "custom", 0x1dc0000, 0x100000, 8},
                  {kEntryLogoZh, "bootlogo_zh.gz", 0x1c0000, 0x80000},
                  {kEntryLogoEn, "bootlogo_en.gz", 0x240000, 0x80000},
                  {kEntryLogoNon, "bootlogo_non.gz", 0x2c0000, 0x80000},
                  {kEntryOtherEnv, "fenv", 0xc0000, 0x80000},
                  {kEntryEraseCount, "erasecnt", 0x1d20000, 0x20000},
                  {kEntryPreviewLogo, "previewlogo.gz", 0x1d00000, 0x20000}},
     .stSlots = {.astB = {{kSlotKernel, "kernel_b", 0x4780000, 0x800000, 9, "/dev/mtd9"},
                         {kSlotProgram, "program_b", 0x5740000, 0x28c0000, 10, "/dev/mtd10"},
                         {kSlotWeb, "ActiveX_b", 0x4f80000, 0x7c0000, 11, "/dev/mtd11"}},
                 .astEnv = {{kEntryEnv, 0x20000, 4}, {kEntryBackEnv, 0x20000, 4}}}},
    // A 64 MiB NOR chip of 256 KiB sectors (the emulated board's flash bank).
    {.ulId = 14, .ulFlashType = FLASH_TYPE_NOR, .ulEraseSize = kErase256K, .ulPageSize = kNorPage,
     .astCells = {{kEntryChip, "chip", 0x0, 0x4000000, 0},
                  {kEntryUboot, "uboot", 0x0, 0x80000, 1},
                  {kEntryEnv, "env", 0x80000, 0x40000, 2},
                  {kEntryConfig, "config", 0x100000, 0x400000, 3},
                  {kEntryKernel, "kernel_a", 0x500000, 0x800000, 4},
                  {kEntryProgram, "program_a", 0xd00000, 0x1400000, 5},
                  {kEntryBackEnv, "backenv", 0xc0000, 0x40000, 7},
                  {kEntryCustom, "custom", 0x3d00000, 0x40000, 8},
                  {kEntryLogoZh, "bootlogo_zh.gz", 0x3d40000, 0x40000},
                  {kEntryLogoEn, "bootlogo_en.gz", 0x3d80000, 0x40000},
                  {kEntryLogoNon, "bootlogo_non.gz", 0x3dc0000, 0x40000}},
     .stSlots = {.astB = {{kSlotKernel, "kernel_b", 0x2100000, 0x800000, 9, "/dev/mtd9"},
                         {kSlotProgram, "program_b", 0x2900000, 0x1400000, 10, "/dev/mtd10"}},
                 .astEnv = {{kEntryEnv, 0x10000, 1}, {kEntryBackEnv, 0x10000, 1}}}},
#endif
};
// clang-format on

constexpr bool IsBootLogo(int iEntry) { return iEntry >= kEntryLogoZh && iEntry <= kEntryLogoNon; }

// The name is copied with its NUL; a name that does not fit the 16-byte field
// writes past it, which the compiler refuses.
constexpr FLASH_PART_S ToPart(const LAYOUT_CELL_S& stCell, uint32_t ulEraseSize) {
  FLASH_PART_S stPart{{}, stCell.ulOffset, stCell.ulSize, ulEraseSize, IsBootLogo(stCell.iEntry) ? 0u : 1u};
  for (size_t i = 0;; ++i) {
    stPart.szName[i] = stCell.pszName[i];
    if (stCell.pszName[i] == '\0') break;
  }
  return stPart;
}

using LayoutMap = std::array<FLASH_PART_S, kLayoutEntries>;

template <size_t N>
constexpr std::array<LayoutMap, N> ToMaps(const LAYOUT_ROW_S (&astRows)[N]) {
  std::array<LayoutMap, N> astMaps{};
  for (size_t i = 0; i < N; ++i) {
    for (const LAYOUT_CELL_S& stCell : astRows[i].astCells) {
      if (stCell.iEntry < 0) break;
      astMaps[i][stCell.iEntry] = ToPart(stCell, astRows[i].ulEraseSize);
    }
  }
  return astMaps;
}

template <size_t N>
constexpr std::array<FLASH_CHIP_S, N> ToChips(const LAYOUT_ROW_S (&astRows)[N]) {
  std::array<FLASH_CHIP_S, N> astChips{};
  for (size_t i = 0; i < N; ++i) {
    astChips[i] = {astRows[i].ulFlashType, astRows[i].ulEraseSize, astRows[i].ulPageSize, {}};
    for (int& iMtd : astChips[i].aiMtd) iMtd = -1;
    for (const LAYOUT_CELL_S& stCell : astRows[i].astCells) {
      if (stCell.iEntry < 0) break;
      astChips[i].aiMtd[stCell.iEntry] = stCell.iMtd;
    }
  }
  return astChips;
}

// Slot B's partitions of a map: each of a slotted kind whose slot A the map
// has, of slot A's size, on a device no entry uses, inside the chip; and a map
// with slots names both environment copies among its entries.
constexpr bool SlotsHoldTogether(const LAYOUT_ROW_S& stRow) {
  const LAYOUT_SLOTS_S& stSlots = stRow.stSlots;
  if (stSlots.astB[0].iSlot == kSlotNone) return true;
  const LAYOUT_CELL_S* pstChip = nullptr;
  for (const LAYOUT_CELL_S& stCell : stRow.astCells) {
    if (stCell.iEntry == kEntryChip) pstChip = &stCell;
  }
  if (pstChip == nullptr) return false;
  for (const SLOT_B_PART_S& stB : stSlots.astB) {
    if (stB.iSlot == kSlotNone) continue;
    const int iEntry = SlotLayoutEntry(stB.iSlot);
    const LAYOUT_CELL_S* pstA = nullptr;
    for (const LAYOUT_CELL_S& stCell : stRow.astCells) {
      if (stCell.iEntry == iEntry && iEntry >= 0) pstA = &stCell;
      if (stCell.iEntry >= 0 && stCell.iMtd == stB.iMtd) return false;
    }
    if (pstA == nullptr || pstA->ulSize != stB.ulSize || stB.ulOffset % stRow.ulEraseSize != 0) return false;
    if (stB.ulOffset + stB.ulSize > pstChip->ulOffset + pstChip->ulSize) return false;
  }
  for (const SLOT_ENV_COPY_S& stEnv : stSlots.astEnv) {
    bool bFound = false;
    for (const LAYOUT_CELL_S& stCell : stRow.astCells)
      bFound = bFound || (stCell.iEntry == stEnv.iEntry && stCell.iMtd >= 0);
    if (!bFound || stEnv.ulEnvSize == 0 || stEnv.ulSectors == 0) return false;
  }
  return true;
}

// A layout names each entry at most once, gives no two entries one device,
// has an id of its own, and fits the index with its spare pairs.
constexpr bool LayoutsHoldTogether() {
  for (size_t i = 0; i < std::size(kLayouts); ++i) {
    int aiNamed[kLayoutEntries] = {};
    for (const LAYOUT_CELL_S& stCell : kLayouts[i].astCells) {
      if (stCell.iEntry < 0) continue;
      if (++aiNamed[stCell.iEntry] > 1) return false;
      for (const LAYOUT_CELL_S& stOther : kLayouts[i].astCells) {
        if (&stOther != &stCell && stCell.iMtd >= 0 && stOther.iMtd == stCell.iMtd) return false;
      }
    }
    for (size_t j = i + 1; j < std::size(kLayouts); ++j) {
      if (kLayouts[j].ulId == kLayouts[i].ulId) return false;
    }
    if (!SlotsHoldTogether(kLayouts[i])) return false;
  }
  return std::size(kLayouts) <= static_cast<size_t>(kLayoutIndexCount);
}
static_assert(LayoutsHoldTogether(), "each layout names an entry and a device once, has its own id and fits the index");

constexpr std::array<LayoutMap, std::size(kLayouts)> kLayoutMaps = ToMaps(kLayouts);
constexpr std::array<FLASH_CHIP_S, std::size(kLayouts)> kChips = ToChips(kLayouts);

// The layouts first, then the spare pairs: id 0 and no layout, so id 0 finds
// a pair but no map.
constexpr std::array<FLASH_LAYOUT_ENTRY_S, kLayoutIndexCount> MakeLayoutIndex() {
  std::array<FLASH_LAYOUT_ENTRY_S, kLayoutIndexCount> astIndex{};
  for (size_t i = 0; i < std::size(kLayouts); ++i) astIndex[i] = {kLayouts[i].ulId, kLayoutMaps[i].data()};
  return astIndex;
}
constexpr std::array<FLASH_LAYOUT_ENTRY_S, kLayoutIndexCount> kLayoutIndex = MakeLayoutIndex();

// The run's profile: a copy of the selected row with its layout attached.
DEVICE_PROFILE_S g_stProfile{};
const DEVICE_PROFILE_S* g_pstProfile = nullptr;
// The run's slotted kinds (none unless the map has slots).
SLOT_PAIR_S g_astPairs[kSlotPairsMax]{};
size_t g_ulPairs = 0;

const LAYOUT_ROW_S* LayoutRow(uint32_t ulLayoutId) {
  for (const LAYOUT_ROW_S& stRow : kLayouts) {
    if (stRow.ulId == ulLayoutId) return &stRow;
  }
  return nullptr;
}

// Pairs slot A (the board's device, the map's entry) with slot B (the map's
// slot cell) for each slotted kind the board has a device for.
void AttachSlots(uint32_t ulLayoutId) {
  g_ulPairs = 0;
  const LAYOUT_ROW_S* pstRow = LayoutRow(ulLayoutId);
  if (pstRow == nullptr) return;
  for (const SLOT_B_PART_S& stB : pstRow->stSlots.astB) {
    if (stB.iSlot == kSlotNone || g_stProfile.astPart[stB.iSlot].pszDevName == nullptr) continue;
    SLOT_PAIR_S& stPair = g_astPairs[g_ulPairs++];
    stPair.iSlot = stB.iSlot;
    stPair.apszDev[0] = g_stProfile.astPart[stB.iSlot].pszDevName;
    stPair.apszDev[1] = stB.pszDevName;
    stPair.astPart[0] = g_stProfile.pstLayout[SlotLayoutEntry(stB.iSlot)];
    stPair.astPart[1] =
        ToPart(LAYOUT_CELL_S{SlotLayoutEntry(stB.iSlot), stB.pszName, stB.ulOffset, stB.ulSize, stB.iMtd},
               pstRow->ulEraseSize);
  }
}

}  // namespace

const DEVICE_PROFILE_ENTRY_S* UPDATE_GetDeviceProfile(uint32_t ulId) {
  for (const DEVICE_PROFILE_ENTRY_S& stEntry : kProfileIndex) {
    if (stEntry.ulId == ulId) return &stEntry;
  }
  return nullptr;
}

const FLASH_LAYOUT_ENTRY_S* UPDATE_GetFlashLayout(uint32_t ulId) {
  for (const FLASH_LAYOUT_ENTRY_S& stEntry : kLayoutIndex) {
    if (stEntry.ulId == ulId) return &stEntry;
  }
  return nullptr;
}

int UPDATE_InitDeviceProfileWith(uint32_t ulProfileId, uint32_t ulLayoutId) {
  const DEVICE_PROFILE_ENTRY_S* pstProfileEntry = UPDATE_GetDeviceProfile(ulProfileId);
  if (pstProfileEntry == nullptr) return -1;
  const FLASH_LAYOUT_ENTRY_S* pstLayoutEntry = UPDATE_GetFlashLayout(ulLayoutId);
  // A spare pair (id 0) has no map; the slave steps read the map, so such a
  // build counts as one without its layout rather than a null dereference later.
  if (pstLayoutEntry == nullptr || pstLayoutEntry->pstLayout == nullptr) return -1;

  g_stProfile = *pstProfileEntry->pstProfile;
  g_stProfile.pstLayout = pstLayoutEntry->pstLayout;
  g_pstProfile = &g_stProfile;
  AttachSlots(ulLayoutId);
  return 0;
}

int UPDATE_InitDeviceProfile() { return UPDATE_InitDeviceProfileWith(DEVICE_PROFILE_ID, FLASH_LAYOUT_ID); }

const DEVICE_PROFILE_S* upd::Profile() { return g_pstProfile; }

std::span<const DEVICE_PROFILE_ENTRY_S> upd::ProfileIndex() { return kProfileIndex; }

std::span<const FLASH_LAYOUT_ENTRY_S> upd::LayoutIndex() { return kLayoutIndex; }

const upd::FLASH_CHIP_S* upd::LayoutChip(uint32_t ulLayoutId) {
  for (size_t i = 0; i < std::size(kLayouts); ++i) {
    if (kLayouts[i].ulId == ulLayoutId) return &kChips[i];
  }
  return nullptr;
}

uint32_t upd::UpdateToolPos() { return g_pstProfile->astPart[upd::kSlotProgram].ulFileIndex + 4; }

uint32_t upd::CustomArchivePos() { return g_pstProfile->astPart[upd::kSlotProgram].ulFileIndex + 6; }

std::span<const upd::SLOT_PAIR_S> upd::SlotPairs() { return {g_astPairs, g_ulPairs}; }

const upd::SLOT_PAIR_S* upd::SlotPairOf(int iSlot) {
  for (size_t i = 0; i < g_ulPairs; ++i) {
    if (g_astPairs[i].iSlot == iSlot) return &g_astPairs[i];
  }
  return nullptr;
}

const upd::LAYOUT_SLOTS_S* upd::LayoutSlots(uint32_t ulLayoutId) {
  const LAYOUT_ROW_S* pstRow = LayoutRow(ulLayoutId);
  return pstRow != nullptr && pstRow->stSlots.astB[0].iSlot != kSlotNone ? &pstRow->stSlots : nullptr;
}
