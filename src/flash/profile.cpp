// SPDX-License-Identifier: Apache-2.0
// The board profiles, the flash layouts, their index tables and the selection
// of the run's profile.
//
// Both tables are constant. The selection copies the chosen profile into one
// process-wide record and attaches the chosen layout there, once, on the main
// thread before any other thread exists; afterwards it is only read.
#include "flash/profile.h"

#include <cstddef>
#include <iterator>

#include "build_config.h"

namespace {

using upd::FLASH_TYPE_NAND;
using upd::FLASH_TYPE_NOR;

constexpr DEVICE_PART_S kNone = {0, nullptr};

// Profiles by id; each row: ulFlag, ulFlashType, ulSupportMask, then the 14
// slots in slot order (see ProfileSlot), pstLayout left empty.
// clang-format off
constexpr DEVICE_PROFILE_S kProfiles[] = {
    {1, FLASH_TYPE_NAND, 0xff,  // 0
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
    {1, FLASH_TYPE_NAND, 0x1f,  // 1
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      kNone, {9, "/dev/mtd6"}, kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
    {1, FLASH_TYPE_NAND, 0x1f,  // 2
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
    {0, FLASH_TYPE_NOR, 0x7ff,  // 3
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, {11, "/dev/mtd9"},
      {12, "/dev/mtd10"}, {13, "/dev/mtd11"}, kNone},
     nullptr},
    {1, FLASH_TYPE_NOR, 0xff,  // 4
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd7"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, kNone, kNone, kNone, kNone},
     nullptr},
    {1, FLASH_TYPE_NOR, 0x7f,  // 5
     {{0, "/dev/parttable"}, {1, "/dev/sda1"}, {10, "/dev/bootlogo_zh"}, {2, "/dev/sda7"}, {3, "/dev/sda3"},
      {4, "/dev/sda8"}, {5, "/dev/sda6"}, kNone, {6, "/dev/bootlogo_en"}, {7, "/dev/bootlogo_non"}, kNone,
      {12, "/dev/sda5"}, kNone, kNone},
     nullptr},
    {1, FLASH_TYPE_NAND, 0x8ff,  // 6
     {kNone, {0, "/dev/mtd1"}, kNone, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"},
      {9, "/dev/mtd7"}, kNone, kNone, kNone, kNone, kNone, {11, "/dev/mtd9"}},
     nullptr},
    {1, FLASH_TYPE_NAND, 0xff,  // 7
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, {11, "/dev/mtd9"},
      {12, "/dev/mtd10"}, {13, "/dev/mtd11"}, kNone},
     nullptr},
    {1, FLASH_TYPE_NAND, 0x8ff,  // 8
     {kNone, {0, "/dev/mtd1"}, kNone, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"},
      {9, "/dev/mtd7"}, kNone, kNone, kNone, kNone, kNone, {11, "/dev/mtd9"}},
     nullptr},
    {1, FLASH_TYPE_NAND, 0xff,  // 9
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, kNone, kNone, kNone, kNone, kNone, kNone},
     nullptr},
    {1, FLASH_TYPE_NOR, 0xdf,  // 10
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      kNone, {9, "/dev/mtd7"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, kNone, kNone, kNone, kNone},
     nullptr},
    {1, FLASH_TYPE_NOR, 0xdf,  // 11
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      kNone, {9, "/dev/mtd7"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, kNone, kNone, kNone, kNone},
     nullptr},
    {1, FLASH_TYPE_NOR, 0xdf,  // 12
     {kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"}, {3, "/dev/mtd4"}, {4, "/dev/mtd5"},
      kNone, {9, "/dev/mtd7"}, {1, "/dev/mtd2"}, {7, "/dev/mtd2"}, kNone, kNone, kNone, kNone},
     nullptr},
};
// clang-format on

constexpr DEVICE_PROFILE_ENTRY_S kProfileIndex[] = {
    {0, &kProfiles[0]},   {1, &kProfiles[1]},   {2, &kProfiles[2]},   {3, &kProfiles[3]}, {4, &kProfiles[4]},
    {5, &kProfiles[5]},   {6, &kProfiles[6]},   {7, &kProfiles[7]},   {8, &kProfiles[8]}, {9, &kProfiles[9]},
    {10, &kProfiles[10]}, {11, &kProfiles[11]}, {12, &kProfiles[12]},
};

// Layout entries: szName, ulOffset, ulSize, ulEraseSize, ulFlag. The three
// boot-logo areas (entries 12 to 14) carry flag 0; empty entries are all 0.
constexpr uint32_t kErase128K = 0x20000;
constexpr uint32_t kErase64K = 0x10000;
constexpr FLASH_PART_S kEmpty = {"", 0, 0, 0, 0};

constexpr FLASH_PART_S kLayout8[] = {
    {"chip", 0x300000, 0x7d00000, kErase128K, 1},
    {"uboot", 0x300000, 0x680000, kErase128K, 1},
    {"fenv", 0xd80000, 0xc0000, kErase128K, 1},
    {"config", 0x1080000, 0x800000, kErase128K, 1},
    {"kernel", 0x1880000, 0x1100000, kErase128K, 1},
    {"program", 0x2980000, 0x3de0000, kErase128K, 1},
    {"ActiveX", 0x7400000, 0xc00000, kErase128K, 1},
    {"backenv", 0x6880000, 0xc0000, kErase128K, 1},
    {"custom", 0x7340000, 0xc0000, kErase128K, 1},
    kEmpty,
    kEmpty,
    kEmpty,
    {"bootlogo_zh.gz", 0xfc0000, 0xc0000, kErase128K, 0},
    {"bootlogo_en.gz", 0xf00000, 0xc0000, kErase128K, 0},
    {"bootlogo_non.gz", 0xe40000, 0xc0000, kErase128K, 0},
    {"env", 0x980000, 0x400000, kErase128K, 1},
    {"tvconfig", 0x6940000, 0xa00000, kErase128K, 1},
    {"erasecnt", 0x6860000, 0x20000, kErase128K, 1},
    {"panic", 0x6760000, 0x100000, kErase128K, 1},
    kEmpty,
    kEmpty,
};

constexpr FLASH_PART_S kLayout9[] = {
    {"chip", 0x0, 0x8000000, kErase128K, 1},
    {"uboot", 0x0, 0xc0000, kErase128K, 1},
    {"env", 0x140000, 0x80000, kErase128K, 1},
    {"config", 0x340000, 0xa00000, kErase128K, 1},
    {"kernel", 0xd40000, 0x800000, kErase128K, 1},
    {"program", 0x1ec0000, 0x6140000, kErase128K, 1},
    {"ActiveX", 0x1540000, 0x7c0000, kErase128K, 1},
    {"backenv", 0x1d40000, 0x80000, kErase128K, 1},
    {"custom", 0x1dc0000, 0x100000, kErase128K, 1},
    kEmpty,
    kEmpty,
    kEmpty,
    {"bootlogo_zh.gz", 0x1c0000, 0x80000, kErase128K, 0},
    {"bootlogo_en.gz", 0x240000, 0x80000, kErase128K, 0},
    {"bootlogo_non.gz", 0x2c0000, 0x80000, kErase128K, 0},
    {"fenv", 0xc0000, 0x80000, kErase128K, 1},
    kEmpty,
    {"erasecnt", 0x1d20000, 0x20000, kErase128K, 1},
    kEmpty,
    kEmpty,
    {"previewlogo.gz", 0x1d00000, 0x20000, kErase128K, 1},
};

constexpr FLASH_PART_S kLayout10[] = {
    {"chip", 0x0, 0x1000000, kErase64K, 1},
    {"uboot", 0x0, 0x60000, kErase64K, 1},
    {"env", 0x60000, 0x10000, kErase64K, 1},
    {"config", 0x70000, 0x60000, kErase64K, 1},
    {"kernel", 0xd0000, 0x1b0000, kErase64K, 1},
    {"program", 0x280000, 0xd60000, kErase64K, 1},
    kEmpty,
    {"backenv", 0xfe0000, 0x10000, kErase64K, 1},
    {"custom", 0xff0000, 0x10000, kErase64K, 1},
    kEmpty,
    kEmpty,
    kEmpty,
    {"bootlogo_zh.gz", 0x6b000, 0x5000, kErase64K, 0},
    {"bootlogo_en.gz", 0x66000, 0x5000, kErase64K, 0},
    {"bootlogo_non.gz", 0x61000, 0x5000, kErase64K, 0},
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
};

constexpr FLASH_PART_S kLayout11[] = {
    {"chip", 0x0, 0x1000000, kErase64K, 1},
    {"uboot", 0x0, 0x60000, kErase64K, 1},
    {"env", 0x60000, 0x10000, kErase64K, 1},
    {"config", 0x70000, 0x60000, kErase64K, 1},
    {"kernel", 0xd0000, 0x210000, kErase64K, 1},
    {"program", 0x2e0000, 0xcb0000, kErase64K, 1},
    kEmpty,
    {"backenv", 0xfe0000, 0x10000, kErase64K, 1},
    {"custom", 0xff0000, 0x10000, kErase64K, 1},
    kEmpty,
    kEmpty,
    kEmpty,
    {"bootlogo_zh.gz", 0x6b000, 0x5000, kErase64K, 0},
    {"bootlogo_en.gz", 0x66000, 0x5000, kErase64K, 0},
    {"bootlogo_non.gz", 0x61000, 0x5000, kErase64K, 0},
    kEmpty,
    kEmpty,
    kEmpty,
    kEmpty,
    {"customlogo.gz", 0xfa0000, 0x40000, kErase64K, 1},
    {"previewlogo.gz", 0xf90000, 0x10000, kErase64K, 1},
};

constexpr FLASH_PART_S kLayout12[] = {
    {"chip", 0x0, 0x1000000, kErase64K, 1},
    {"uboot", 0x0, 0x50000, kErase64K, 1},
    {"env", 0x50000, 0x10000, kErase64K, 1},
    {"config", 0x60000, 0x60000, kErase64K, 1},
    {"kernel", 0xc0000, 0x210000, kErase64K, 1},
    {"program", 0x2d0000, 0xca0000, kErase64K, 1},
    kEmpty,
    {"backenv", 0xfe0000, 0x10000, kErase64K, 1},
    {"custom", 0xff0000, 0x10000, kErase64K, 1},
    kEmpty,
    kEmpty,
    kEmpty,
    {"bootlogo_zh.gz", 0x5b000, 0x5000, kErase64K, 0},
    {"bootlogo_en.gz", 0x56000, 0x5000, kErase64K, 0},
    {"bootlogo_non.gz", 0x51000, 0x5000, kErase64K, 0},
    kEmpty,
    kEmpty,
    kEmpty,
    {"panic", 0xf70000, 0x20000, kErase64K, 1},
    {"customlogo.gz", 0xfa0000, 0x40000, kErase64K, 1},
    {"previewlogo.gz", 0xf90000, 0x10000, kErase64K, 1},
};

// The spare pairs carry id 0 and no layout, so id 0 finds a pair but no map.
// clang-format off
constexpr FLASH_LAYOUT_ENTRY_S kLayoutIndex[] = {
    {8, kLayout8},  {9, kLayout9},  {10, kLayout10}, {11, kLayout11}, {12, kLayout12},
    {0, nullptr},   {0, nullptr},   {0, nullptr},    {0, nullptr},    {0, nullptr},
    {0, nullptr},   {0, nullptr},   {0, nullptr},
};
// clang-format on

// Unsized arrays so that a missing or extra row fails the build instead of
// being zero-filled.
static_assert(std::size(kProfiles) == upd::kProfileCount);
static_assert(std::size(kProfileIndex) == upd::kProfileCount);
static_assert(std::size(kLayoutIndex) == upd::kLayoutIndexCount);
static_assert(std::size(kLayout8) == upd::kLayoutEntries && std::size(kLayout9) == upd::kLayoutEntries &&
              std::size(kLayout10) == upd::kLayoutEntries && std::size(kLayout11) == upd::kLayoutEntries &&
              std::size(kLayout12) == upd::kLayoutEntries);

// The run's profile: a copy of the selected row with its layout attached.
DEVICE_PROFILE_S g_stProfile{};
const DEVICE_PROFILE_S* g_pstProfile = nullptr;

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
  return 0;
}

int UPDATE_InitDeviceProfile() { return UPDATE_InitDeviceProfileWith(DEVICE_PROFILE_ID, FLASH_LAYOUT_ID); }

const DEVICE_PROFILE_S* upd::Profile() { return g_pstProfile; }

uint32_t upd::UpdateToolPos() { return g_pstProfile->astPart[upd::kSlotProgram].ulFileIndex + 4; }

uint32_t upd::CustomArchivePos() { return g_pstProfile->astPart[upd::kSlotProgram].ulFileIndex + 6; }
