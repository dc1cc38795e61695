// Board profiles and flash layouts: constant tables selected once at start-up.
//
// The build selects one profile and one layout by id (DEVICE_PROFILE_ID,
// FLASH_LAYOUT_ID); UPDATE_InitDeviceProfile attaches the layout to the profile
// and makes it the profile of the run. Every other module reads it through
// upd::Profile() and never changes it.
#pragma once

#include <cstdint>

#include "package/image_kind.h"  // the profile slots by role

namespace upd {

inline constexpr uint32_t FLASH_TYPE_NOR = 1;
inline constexpr uint32_t FLASH_TYPE_NAND = 2;

inline constexpr int kLayoutEntries = 21;
inline constexpr int kProfileCount = 13;
inline constexpr int kLayoutIndexCount = 13;

// Entries of a flash layout by role (only the slave entries are consulted).
enum LayoutEntry : int {
  kEntrySlaveUboot = 9,
  kEntrySlaveKernel = 10,
  kEntrySlaveProgram = 11,
};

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
  const FLASH_PART_S* pstLayout;  // the 21 entries of the selected layout
};

struct DEVICE_PROFILE_ENTRY_S {
  uint32_t ulId;
  const DEVICE_PROFILE_S* pstProfile;
};

struct FLASH_LAYOUT_ENTRY_S {
  uint32_t ulId;
  const FLASH_PART_S* pstLayout;  // nullptr in the spare pairs
};

// The index pair whose id matches (first match of the 13), or nullptr.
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
}  // namespace upd

// Package table positions that follow the profile's program position p: the
// update tool at p + 4 and the customization archive at p + 6.
namespace upd {
[[nodiscard]] uint32_t UpdateToolPos();
[[nodiscard]] uint32_t CustomArchivePos();
}  // namespace upd
