// SPDX-License-Identifier: Apache-2.0
// Board profiles and flash layouts: constant tables selected once at start-up.
//
// The build selects one profile and one layout by id (DEVICE_PROFILE_ID,
// FLASH_LAYOUT_ID); UPDATE_InitDeviceProfile attaches the layout to the profile
// and makes it the profile of the run. Every other module reads it through
// upd::Profile() and never changes it.
//
// A board is one row of profile.cpp and a flash map one row; the index tables
// are made from the rows. The build also writes both tables for the virtual
// recorder (tools/boardtables.cpp), so the simulated flash is this map.
#pragma once

#include <cstdint>
#include <span>

#include "package/image_kind.h"  // the profile slots by role

namespace upd {

inline constexpr uint32_t FLASH_TYPE_NOR = 1;
inline constexpr uint32_t FLASH_TYPE_NAND = 2;

// Entries of a flash layout by role. Only the slave entries are consulted
// (a slave step runs where its entry has a size); the boot-logo areas carry
// flag 0, every other used entry flag 1.
enum LayoutEntry : int {
  kEntryChip = 0,  // the whole chip
  kEntryUboot = 1,
  kEntryEnv = 2,  // "fenv" in layout 8
  kEntryConfig = 3,
  kEntryKernel = 4,
  kEntryProgram = 5,
  kEntryWeb = 6,  // "ActiveX"
  kEntryBackEnv = 7,
  kEntryCustom = 8,
  kEntrySlaveUboot = 9,
  kEntrySlaveKernel = 10,
  kEntrySlaveProgram = 11,
  kEntryLogoZh = 12,
  kEntryLogoEn = 13,
  kEntryLogoNon = 14,
  kEntryOtherEnv = 15,  // "fenv" in layout 9, "env" in layout 8
  kEntryTvConfig = 16,
  kEntryEraseCount = 17,
  kEntryPanic = 18,
  kEntryCustomLogo = 19,
  kEntryPreviewLogo = 20,
  kEntryCount,
};
inline constexpr int kLayoutEntries = kEntryCount;
// Pairs of the layout index; those without a layout are spares with id 0.
inline constexpr int kLayoutIndexCount = 13;

}  // namespace upd

struct DEVICE_PART_S {
  uint32_t ulFileIndex;    // position of the image in the package's sub-image table
  const char* pszDevName;  // device node, or nullptr when the board has no such partition
};

struct FLASH_PART_S {
  char szName[16];       // partition name, empty in an empty entry
  uint32_t ulOffset;     // start in the chip, bytes
  uint32_t ulSize;       // bytes; 0: the board has no such partition
  uint32_t ulEraseSize;  // erase block size, bytes
  uint32_t ulFlag;       // carried as data, never consulted
};

struct DEVICE_PROFILE_S {
  uint32_t ulFlag;         // carried as data, never consulted
  uint32_t ulFlashType;    // FLASH_TYPE_NOR: whole chip at absolute offsets; else per-partition
  uint32_t ulSupportMask;  // image mask of the kinds this board accepts
  DEVICE_PART_S astPart[upd::kProfileSlots];
  const FLASH_PART_S* pstLayout;  // the kLayoutEntries entries of the selected layout
};

struct DEVICE_PROFILE_ENTRY_S {
  uint32_t ulId;
  const DEVICE_PROFILE_S* pstProfile;
};

struct FLASH_LAYOUT_ENTRY_S {
  uint32_t ulId;
  const FLASH_PART_S* pstLayout;  // nullptr in the spare pairs
};

// What the boards with a flash map have besides its entries, which the tool
// never reads and the virtual recorder builds its flash from: the chip's kind,
// erase block and page, and each entry's MTD device number in the boards'
// partition table (-1: none).
namespace upd {
struct FLASH_CHIP_S {
  uint32_t ulFlashType;  // FLASH_TYPE_NAND or FLASH_TYPE_NOR
  uint32_t ulEraseSize;  // of every used entry
  uint32_t ulPageSize;   // the NAND page; 1 on NOR, which programs any byte
  int aiMtd[kLayoutEntries];
};

// Two firmware slots (a slot build's maps only). Slot A of a slotted kind is
// the board's device and the map's entry of the kind; slot B is a partition
// of its own, of the same size, which the contract's maps do not have.
inline constexpr int kSlotPairsMax = 3;
inline constexpr int kFirmwareSlots = 2;  // A and B

// Slot B's partition of one slotted kind.
struct SLOT_B_PART_S {
  int iSlot = kSlotNone;  // ProfileSlot of the kind; kSlotNone: no more cells
  const char* pszName = "";
  uint32_t ulOffset = 0;  // in the chip
  uint32_t ulSize = 0;
  int iMtd = -1;
  const char* pszDevName = nullptr;
};

// One copy of the boot loader's redundant environment: at the start of a
// map entry, ulEnvSize bytes, in the first good of ulSectors erase blocks.
struct SLOT_ENV_COPY_S {
  int iEntry = -1;  // LayoutEntry
  uint32_t ulEnvSize = 0;
  uint32_t ulSectors = 0;
};

struct LAYOUT_SLOTS_S {
  SLOT_B_PART_S astB[kSlotPairsMax];
  SLOT_ENV_COPY_S astEnv[2];
};

// A slotted kind of the run: its partition in slot A (index 0) and B (1).
struct SLOT_PAIR_S {
  int iSlot = kSlotNone;  // ProfileSlot
  const char* apszDev[kFirmwareSlots] = {};
  FLASH_PART_S astPart[kFirmwareSlots] = {};
};

// The map entry of a slotted kind's slot A, or -1 for a kind that is never
// slotted (boot loader, configuration and the rest are shared).
[[nodiscard]] constexpr int SlotLayoutEntry(int iSlot) {
  switch (iSlot) {
    case kSlotKernel:
      return kEntryKernel;
    case kSlotProgram:
      return kEntryProgram;
    case kSlotWeb:
      return kEntryWeb;
    default:
      return -1;
  }
}

// The index tables as made from the rows, and the chip of a layout id
// (nullptr when no layout has it).
[[nodiscard]] std::span<const DEVICE_PROFILE_ENTRY_S> ProfileIndex();
[[nodiscard]] std::span<const FLASH_LAYOUT_ENTRY_S> LayoutIndex();
[[nodiscard]] const FLASH_CHIP_S* LayoutChip(uint32_t ulLayoutId);
}  // namespace upd

// The index pair whose id matches (first match of the index), or nullptr.
const DEVICE_PROFILE_ENTRY_S* UPDATE_GetDeviceProfile(uint32_t ulId);
const FLASH_LAYOUT_ENTRY_S* UPDATE_GetFlashLayout(uint32_t ulId);

// Selects the build's profile and layout (DEVICE_PROFILE_ID, FLASH_LAYOUT_ID):
// 0, or -1 when an id is not found. No message; the entry ends the program.
[[nodiscard]] int UPDATE_InitDeviceProfile();
// The same for any pair of ids. A layout pair without a layout (the spare
// pairs of id 0) counts as not found. On -1 the profile of the run is unchanged.
[[nodiscard]] int UPDATE_InitDeviceProfileWith(uint32_t ulProfileId, uint32_t ulLayoutId);

// The profile of the run; nullptr before a successful UPDATE_InitDeviceProfile.
namespace upd {
const DEVICE_PROFILE_S* Profile();
// The run's slotted kinds in the map's order: empty unless the run's map has
// two slots (never in a default build). SlotPairOf: the pair of one profile
// slot, or nullptr when that kind is shared.
[[nodiscard]] std::span<const SLOT_PAIR_S> SlotPairs();
[[nodiscard]] const SLOT_PAIR_S* SlotPairOf(int iSlot);
// Slot B's partitions and the environment copies of a map id; nullptr for a
// map without slots.
[[nodiscard]] const LAYOUT_SLOTS_S* LayoutSlots(uint32_t ulLayoutId);
}  // namespace upd

// Package table positions that follow the profile's program position p: the
// update tool at p + 4 and the customization archive at p + 6.
namespace upd {
[[nodiscard]] uint32_t UpdateToolPos();
[[nodiscard]] uint32_t CustomArchivePos();
}  // namespace upd
