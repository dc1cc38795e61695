// SPDX-License-Identifier: Apache-2.0
// Board profiles and flash layouts: every cell against the board documentation
// (written here in its own cell notation), the map properties of the layouts,
// the look-ups and the start-up selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "flash/profile.h"

namespace {

// One profile row: id, ulFlag, ulFlashType, ulSupportMask, then the 14 slots.
// "3:mtd4" is file index 3 and device "/dev/mtd4"; "-" is index 0, no device.
struct ProfileRow {
  uint32_t ulId;
  uint32_t ulFlag;
  uint32_t ulFlashType;
  uint32_t ulSupportMask;
  // The words stand in slot order, so the position of a word is its slot number. There must be
  // exactly one word for each slot, with "-" holding the place of an unused one.
  const char* pszSlots;
};

// Several slots may name one device. In row 3 the slots 2, 8 and 9 all use mtd2, with file indexes
// 1, 7 and 1 in the order 2, 9, 8. Rows with equal contents, such as 10 to 12, are separate boards
// and stay separate here.
const ProfileRow kProfileRows[] = {
    {0, 1, 2, 0xff, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 5:mtd6 9:mtd7 - - - - - -"},
    {1, 1, 2, 0x1f, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 - 9:mtd6 - - - - - -"},
    {2, 1, 2, 0x1f, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 5:mtd6 9:mtd7 - - - - - -"},
    {3, 0, 1, 0x7ff, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 5:mtd6 9:mtd8 1:mtd2 7:mtd2 11:mtd9 12:mtd10 13:mtd11 -"},
    {4, 1, 1, 0xff, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 5:mtd7 9:mtd8 1:mtd2 7:mtd2 - - - -"},
    {5, 1, 1, 0x7f,
     "0:parttable 1:sda1 10:bootlogo_zh 2:sda7 3:sda3 4:sda8 5:sda6 - 6:bootlogo_en 7:bootlogo_non - 12:sda5 - -"},
    {6, 1, 2, 0x8ff, "- 0:mtd1 - 2:mtd3 3:mtd4 4:mtd5 5:mtd6 9:mtd7 - - - - - 11:mtd9"},
    {7, 1, 2, 0xff, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 5:mtd6 9:mtd8 1:mtd2 7:mtd2 11:mtd9 12:mtd10 13:mtd11 -"},
    {8, 1, 2, 0x8ff, "- 0:mtd1 - 2:mtd3 3:mtd4 4:mtd5 5:mtd6 9:mtd7 - - - - - 11:mtd9"},
    {9, 1, 2, 0xff, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 5:mtd6 9:mtd7 - - - - - -"},
    {10, 1, 1, 0xdf, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 - 9:mtd7 1:mtd2 7:mtd2 - - - -"},
    {11, 1, 1, 0xdf, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 - 9:mtd7 1:mtd2 7:mtd2 - - - -"},
    {12, 1, 1, 0xdf, "- 0:mtd1 1:mtd2 2:mtd3 3:mtd4 4:mtd5 - 9:mtd7 1:mtd2 7:mtd2 - - - -"},
};

// The layout map by entry (rows) and layout 8..12 (columns): "name offset+size".
const uint32_t kLayoutIds[5] = {8, 9, 10, 11, 12};
// The test indexes this table by entry number up to kLayoutEntries, so a new layout entry needs a
// new row here. Sizes and offsets are in bytes: in layout 8 the kernel at 0x1880000 with size
// 0x1100000 ends at 0x2980000, exactly where the program begins.
const char* const kLayoutCells[21][5] = {
    {"chip 0x300000+0x7d00000", "chip 0x0+0x8000000", "chip 0x0+0x1000000", "chip 0x0+0x1000000", "chip 0x0+0x1000000"},
    {"uboot 0x300000+0x680000", "uboot 0x0+0xc0000", "uboot 0x0+0x60000", "uboot 0x0+0x60000", "uboot 0x0+0x50000"},
    {"fenv 0xd80000+0xc0000", "env 0x140000+0x80000", "env 0x60000+0x10000", "env 0x60000+0x10000",
     "env 0x50000+0x10000"},
    {"config 0x1080000+0x800000", "config 0x340000+0xa00000", "config 0x70000+0x60000", "config 0x70000+0x60000",
     "config 0x60000+0x60000"},
    {"kernel 0x1880000+0x1100000", "kernel 0xd40000+0x800000", "kernel 0xd0000+0x1b0000", "kernel 0xd0000+0x210000",
     "kernel 0xc0000+0x210000"},
    {"program 0x2980000+0x3de0000", "program 0x1ec0000+0x6140000", "program 0x280000+0xd60000",
     "program 0x2e0000+0xcb0000", "program 0x2d0000+0xca0000"},
    {"ActiveX 0x7400000+0xc00000", "ActiveX 0x1540000+0x7c0000", "-", "-", "-"},
    {"backenv 0x6880000+0xc0000", "backenv 0x1d40000+0x80000", "backenv 0xfe0000+0x10000", "backenv 0xfe0000+0x10000",
     "backenv 0xfe0000+0x10000"},
    {"custom 0x7340000+0xc0000", "custom 0x1dc0000+0x100000", "custom 0xff0000+0x10000", "custom 0xff0000+0x10000",
     "custom 0xff0000+0x10000"},
    {"-", "-", "-", "-", "-"},
    {"-", "-", "-", "-", "-"},
    {"-", "-", "-", "-", "-"},
    {"bootlogo_zh.gz 0xfc0000+0xc0000", "bootlogo_zh.gz 0x1c0000+0x80000", "bootlogo_zh.gz 0x6b000+0x5000",
     "bootlogo_zh.gz 0x6b000+0x5000", "bootlogo_zh.gz 0x5b000+0x5000"},
    {"bootlogo_en.gz 0xf00000+0xc0000", "bootlogo_en.gz 0x240000+0x80000", "bootlogo_en.gz 0x66000+0x5000",
     "bootlogo_en.gz 0x66000+0x5000", "bootlogo_en.gz 0x56000+0x5000"},
    {"bootlogo_non.gz 0xe40000+0xc0000", "bootlogo_non.gz 0x2c0000+0x80000", "bootlogo_non.gz 0x61000+0x5000",
     "bootlogo_non.gz 0x61000+0x5000", "bootlogo_non.gz 0x51000+0x5000"},
    {"env 0x980000+0x400000", "fenv 0xc0000+0x80000", "-", "-", "-"},
    {"tvconfig 0x6940000+0xa00000", "-", "-", "-", "-"},
    {"erasecnt 0x6860000+0x20000", "erasecnt 0x1d20000+0x20000", "-", "-", "-"},
    {"panic 0x6760000+0x100000", "-", "-", "-", "panic 0xf70000+0x20000"},
    {"-", "-", "-", "customlogo.gz 0xfa0000+0x40000", "customlogo.gz 0xfa0000+0x40000"},
    {"-", "previewlogo.gz 0x1d00000+0x20000", "-", "previewlogo.gz 0xf90000+0x10000",
     "previewlogo.gz 0xf90000+0x10000"},
};

// Splits at any run of white space, so the spacing of the tables does not matter. A filled layout
// cell gives two words, the name and "offset+size", while "-" gives one. An empty string gives an
// empty vector.
std::vector<std::string> Words(const char* psz) {
  std::istringstream in(psz);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The result is null both for an id without an index pair and for a pair that has no map. A test
// that must tell the two apart calls UPDATE_GetFlashLayout itself.
const FLASH_PART_S* Layout(uint32_t ulId) {
  const FLASH_LAYOUT_ENTRY_S* pstEntry = UPDATE_GetFlashLayout(ulId);
  return pstEntry != nullptr ? pstEntry->pstLayout : nullptr;
}

// The first id past every board and layout: no lookup finds it.
uint32_t IdPastTheTables() {
  // The result is one more than the largest id in either index, so it stays unknown when boards
  // are added. Spare layout pairs have id 0 and cannot raise it above 1.
  uint32_t ulId = 0;
  for (const DEVICE_PROFILE_ENTRY_S& stEntry : upd::ProfileIndex()) ulId = std::max(ulId, stEntry.ulId + 1);
  for (const FLASH_LAYOUT_ENTRY_S& stEntry : upd::LayoutIndex()) ulId = std::max(ulId, stEntry.ulId + 1);
  return ulId;
}

// Restores the shipped selection after a test that selected another one.
class ProfileSelection : public ::testing::Test {
 protected:
  // The selected profile is state shared by the whole test program. Without this step a later test
  // would start with whatever board the previous one had chosen.
  void TearDown() override { ASSERT_EQ(UPDATE_InitDeviceProfile(), 0); }
};

}  // namespace

TEST(Profile, EveryProfileCellMatchesTheBoardTable) {
  for (const ProfileRow& stRow : kProfileRows) {
    SCOPED_TRACE("profile " + std::to_string(stRow.ulId));
    const DEVICE_PROFILE_ENTRY_S* pstEntry = UPDATE_GetDeviceProfile(stRow.ulId);
    ASSERT_NE(pstEntry, nullptr);
    // The id of the found pair is checked as well, because a lookup returning a neighbouring row
    // might still match in most cells when two boards are alike.
    ASSERT_EQ(pstEntry->ulId, stRow.ulId);
    const DEVICE_PROFILE_S& stProfile = *pstEntry->pstProfile;
    EXPECT_EQ(stProfile.ulFlag, stRow.ulFlag);
    EXPECT_EQ(stProfile.ulFlashType, stRow.ulFlashType);
    EXPECT_EQ(stProfile.ulSupportMask, stRow.ulSupportMask);
    EXPECT_EQ(stProfile.pstLayout, nullptr) << "the table row carries no layout";

    std::vector<std::string> cells = Words(stRow.pszSlots);
    // The count is checked before the loop, since a row with a missing word would make cells[i]
    // read past the vector's end.
    ASSERT_EQ(cells.size(), static_cast<size_t>(upd::kProfileSlots));
    for (int i = 0; i < upd::kProfileSlots; ++i) {
      SCOPED_TRACE("slot " + std::to_string(i) + " " + cells[i]);
      const DEVICE_PART_S& stPart = stProfile.astPart[i];
      // An unused slot has file index 0, but index 0 is also valid for a used one, as in "0:mtd1".
      // Only the null device name tells them apart.
      if (cells[i] == "-") {
        EXPECT_EQ(stPart.ulFileIndex, 0u);
        EXPECT_EQ(stPart.pszDevName, nullptr);
        continue;
      }
      size_t ulColon = cells[i].find(':');
      // For "3:mtd4" the colon is at position 1, so the part before it gives index 3 and the part
      // after it gives "/dev/mtd4".
      EXPECT_EQ(stPart.ulFileIndex, std::stoul(cells[i].substr(0, ulColon)));
      ASSERT_NE(stPart.pszDevName, nullptr);
      EXPECT_STREQ(stPart.pszDevName, ("/dev/" + cells[i].substr(ulColon + 1)).c_str());
    }
  }
}

TEST(Profile, EveryLayoutCellMatchesTheFlashMap) {
  for (int iCol = 0; iCol < 5; ++iCol) {
    const uint32_t ulId = kLayoutIds[iCol];
    const FLASH_PART_S* pstLayout = Layout(ulId);
    ASSERT_NE(pstLayout, nullptr) << "layout " << ulId;
    // The erase block follows from the layout id and is not repeated in the cells: 0x20000 for
    // layouts 8 and 9, 0x10000 for 10 to 12.
    const uint32_t ulErase = ulId <= 9 ? 0x20000 : 0x10000;
    for (int iEntry = 0; iEntry < upd::kLayoutEntries; ++iEntry) {
      SCOPED_TRACE("layout " + std::to_string(ulId) + " entry " + std::to_string(iEntry));
      const FLASH_PART_S& stPart = pstLayout[iEntry];
      std::vector<std::string> cell = Words(kLayoutCells[iEntry][iCol]);
      // The whole field is zero past the name, so entries compare as records.
      const size_t ulNameLen = strnlen(stPart.szName, sizeof(stPart.szName));
      // A length equal to the field size would mean that there is no terminator, and the string
      // comparison below would run past the field.
      ASSERT_LT(ulNameLen, sizeof(stPart.szName));
      for (size_t i = ulNameLen; i < sizeof(stPart.szName); ++i) EXPECT_EQ(stPart.szName[i], '\0');
      // An absent partition must be zero in all its members, since other code and tests recognise
      // it by size 0. The continue is also needed because such a cell has no second word to parse.
      if (cell[0] == "-") {
        EXPECT_EQ(ulNameLen, 0u);
        EXPECT_EQ(stPart.ulOffset, 0u);
        EXPECT_EQ(stPart.ulSize, 0u);
        EXPECT_EQ(stPart.ulEraseSize, 0u);
        EXPECT_EQ(stPart.ulFlag, 0u);
        continue;
      }
      // In "0x340000+0xa00000" the plus sign is at position 8. The text before it is the offset
      // and the text after it the size, and base 16 accepts the 0x prefix.
      size_t ulPlus = cell[1].find('+');
      EXPECT_STREQ(stPart.szName, cell[0].c_str());
      EXPECT_EQ(stPart.ulOffset, std::stoul(cell[1].substr(0, ulPlus), nullptr, 16));
      EXPECT_EQ(stPart.ulSize, std::stoul(cell[1].substr(ulPlus + 1), nullptr, 16));
      EXPECT_EQ(stPart.ulEraseSize, ulErase);
      // The flag depends on the entry number alone: 0 for entries 12 to 14, 1 for the other filled
      // entries, the whole-chip entry included.
      EXPECT_EQ(stPart.ulFlag, (iEntry >= 12 && iEntry <= 14) ? 0u : 1u) << "boot-logo areas carry flag 0";
    }
  }
}

TEST(Profile, Layout9CoversTheWholeChipWithoutGapsInItsDocumentedOrder) {
  const FLASH_PART_S* pstLayout = Layout(9);
  ASSERT_NE(pstLayout, nullptr);
  ASSERT_STREQ(pstLayout[0].szName, "chip");
  std::vector<const FLASH_PART_S*> parts;
  // Entry 0 spans the whole chip and would overlap everything, so the walk starts at 1. Entries of
  // size 0 are absent partitions.
  for (int i = 1; i < upd::kLayoutEntries; ++i) {
    if (pstLayout[i].ulSize != 0) parts.push_back(&pstLayout[i]);
  }
  // Entry order is not address order. In layout 9 "env" is entry 2 at 0x140000, while "fenv" is
  // entry 15 at 0xc0000 and comes first on the chip.
  std::sort(parts.begin(), parts.end(), [](auto* a, auto* b) { return a->ulOffset < b->ulOffset; });
  const std::vector<std::string> kOrder = {"uboot",           "fenv",    "env",    "bootlogo_zh.gz", "bootlogo_en.gz",
                                           "bootlogo_non.gz", "config",  "kernel", "ActiveX",        "previewlogo.gz",
                                           "erasecnt",        "backenv", "custom", "program"};
  // This must be fatal because the loop below uses one index for both vectors.
  ASSERT_EQ(parts.size(), kOrder.size());
  // ullNext is the address where the next partition has to start. A larger offset would be a gap
  // and a smaller one an overlap, so equality excludes both. For example, uboot ends at 0xc0000,
  // which is the offset of fenv.
  uint64_t ullNext = pstLayout[0].ulOffset;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i]->szName, kOrder[i]);
    EXPECT_EQ(parts[i]->ulOffset, ullNext) << parts[i]->szName;
    ullNext = static_cast<uint64_t>(parts[i]->ulOffset) + parts[i]->ulSize;
  }
  // The last partition, program, starts at 0x1ec0000 with size 0x6140000 and so ends at 0x8000000,
  // which is 128 MiB and the size of the chip.
  EXPECT_EQ(ullNext, 128ull << 20);
  EXPECT_EQ(pstLayout[0].ulSize, 128u << 20);
}

TEST(Profile, MapPropertiesOfTheOtherLayouts) {
  // 16 MiB boards: the boot-logo areas lie inside the env partition's block.
  for (uint32_t ulId : {10u, 11u, 12u}) {
    const FLASH_PART_S* pstLayout = Layout(ulId);
    ASSERT_NE(pstLayout, nullptr);
    const FLASH_PART_S& stEnv = pstLayout[2];
    ASSERT_STREQ(stEnv.szName, "env");
    // The env partition is a single erase block, so erasing it also erases the boot logos inside
    // it. Code that rewrites one of them has to keep the rest of the block.
    EXPECT_EQ(stEnv.ulSize, stEnv.ulEraseSize);
    for (int i = 12; i <= 14; ++i) {
      EXPECT_GE(pstLayout[i].ulOffset, stEnv.ulOffset) << ulId << " " << pstLayout[i].szName;
      // Touching the end is allowed. In layout 10 the logo at 0x6b000 with size 0x5000 ends at
      // 0x70000, the same address as the end of env.
      EXPECT_LE(pstLayout[i].ulOffset + pstLayout[i].ulSize, stEnv.ulOffset + stEnv.ulSize)
          << ulId << " " << pstLayout[i].szName;
    }
  }
  // "fenv" and "env" sit in opposite entries in layouts 8 and 9.
  EXPECT_STREQ(Layout(8)[2].szName, Layout(9)[15].szName);
  // Code that picks one of these two entries by number gets a different name on each board, so the
  // number alone does not say which partition it is.
  EXPECT_STREQ(Layout(8)[15].szName, Layout(9)[2].szName);
  // No layout has a slave partition, so no board here runs a slave step.
  for (uint32_t ulId : kLayoutIds) {
    // A size of 0 is how the map says that a partition is absent, so testing the size covers each
    // of the three entries.
    for (int iEntry : {upd::kEntrySlaveUboot, upd::kEntrySlaveKernel, upd::kEntrySlaveProgram}) {
      EXPECT_EQ(Layout(ulId)[iEntry].ulSize, 0u) << ulId << " entry " << iEntry;
    }
  }
}

// The boards' chip behind each map, which the virtual recorder's flash is
// built from: kind, erase block, page, and the MTD device of each entry.
TEST(Profile, ChipOfEveryLayout) {
  struct Case {
    uint32_t ulId;
    uint32_t ulFlashType;
    uint32_t ulEraseSize;
    uint32_t ulPageSize;
    std::vector<std::pair<int, int>> aMtd;  // (entry, /dev/mtdN); every other entry has none
  };
  const std::vector<std::pair<int, int>> aFirstNine = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4},
                                                       {5, 5}, {6, 6}, {7, 7}, {8, 8}};
  // Entry 6 is missing because layouts 10 to 12 have no ActiveX partition. Entries 7 and 8 still
  // keep device numbers 7 and 8, so the numbering has a hole and does not close up.
  const std::vector<std::pair<int, int>> aNoWeb = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {7, 7}, {8, 8}};
  // Layout 8 has the same nine devices and one more for its TV config partition, on mtd9.
  std::vector<std::pair<int, int>> aTv = aFirstNine;
  aTv.emplace_back(upd::kEntryTvConfig, 9);
  const Case aCases[] = {
      {8, upd::FLASH_TYPE_NAND, 0x20000, 2048, aTv}, {9, upd::FLASH_TYPE_NAND, 0x20000, 2048, aFirstNine},
      {10, upd::FLASH_TYPE_NOR, 0x10000, 1, aNoWeb}, {11, upd::FLASH_TYPE_NOR, 0x10000, 1, aNoWeb},
      {12, upd::FLASH_TYPE_NOR, 0x10000, 1, aNoWeb},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE("layout " + std::to_string(c.ulId));
    const upd::FLASH_CHIP_S* pstChip = upd::LayoutChip(c.ulId);
    ASSERT_NE(pstChip, nullptr);
    EXPECT_EQ(pstChip->ulFlashType, c.ulFlashType);
    EXPECT_EQ(pstChip->ulEraseSize, c.ulEraseSize);
    EXPECT_EQ(pstChip->ulPageSize, c.ulPageSize);
    std::vector<std::pair<int, int>> aMtd;
    // Pairs are collected in rising entry order, and the vectors are compared element by element,
    // so the expected lists above must be in that order too.
    for (int i = 0; i < upd::kLayoutEntries; ++i) {
      if (pstChip->aiMtd[i] < 0) continue;
      aMtd.emplace_back(i, pstChip->aiMtd[i]);
      // The rule holds in one direction only: each device needs a filled entry, but entries such
      // as the boot logos are filled and have no device of their own.
      EXPECT_NE(Layout(c.ulId)[i].ulSize, 0u) << "a device is a partition of the map, entry " << i;
    }
    EXPECT_EQ(aMtd, c.aMtd);
  }
  // Ids without a chip give null. Id 0 is included although the layout index contains pairs with
  // that id, because those spare pairs describe no layout.
  EXPECT_EQ(upd::LayoutChip(0), nullptr);
  EXPECT_EQ(upd::LayoutChip(7), nullptr);
}

TEST(Profile, LookupsScanTheIndexForTheFirstMatchingId) {
  struct Case {
    uint32_t ulId;
    bool bProfile;  // an index pair exists
    // This and the next member are separate because a pair may exist without a map. Id 0 is that
    // case: the lookup succeeds, yet the caller must still test the map pointer.
    bool bLayoutPair;
    bool bLayoutMap;  // the layout pair has a map
  };
  // Computed and not written as 13, because a build with more boards has a higher first free id.
  const uint32_t ulPast = IdPastTheTables();  // 13 with the shipped tables
  const Case kCases[] = {
      {0, true, true, false},  // spare layout pairs have id 0 and no map
      {1, true, false, false},   {7, true, false, false},
      {8, true, true, true},     {9, true, true, true},
      {12, true, true, true},    {ulPast, false, false, false},
      {99, false, false, false}, {0xffffffffu, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("id " + std::to_string(c.ulId));
    const DEVICE_PROFILE_ENTRY_S* pstProfile = UPDATE_GetDeviceProfile(c.ulId);
    EXPECT_EQ(pstProfile != nullptr, c.bProfile);
    if (pstProfile != nullptr) {
      EXPECT_EQ(pstProfile->ulId, c.ulId);
      EXPECT_NE(pstProfile->pstProfile, nullptr);
    }
    const FLASH_LAYOUT_ENTRY_S* pstLayout = UPDATE_GetFlashLayout(c.ulId);
    EXPECT_EQ(pstLayout != nullptr, c.bLayoutPair);
    if (pstLayout != nullptr) {
      EXPECT_EQ(pstLayout->ulId, c.ulId);
      EXPECT_EQ(pstLayout->pstLayout != nullptr, c.bLayoutMap);
    }
  }
  // Each id names a different profile: the index has no duplicate rows.
  const std::span<const DEVICE_PROFILE_ENTRY_S> astIndex = upd::ProfileIndex();
  // Compares each pair of rows once. A repeated id would hide the later row, since a lookup stops
  // at the first match. The record pointers must differ too, even for boards with equal contents
  // such as 10, 11 and 12.
  for (size_t a = 0; a < astIndex.size(); ++a) {
    for (size_t b = a + 1; b < astIndex.size(); ++b) {
      EXPECT_NE(astIndex[a].ulId, astIndex[b].ulId);
      EXPECT_NE(astIndex[a].pstProfile, astIndex[b].pstProfile);
    }
  }
  // The layout index: the layouts, then spare pairs (id 0, no layout).
  EXPECT_EQ(upd::LayoutIndex().size(), 13u);
  size_t ulMaps = 0;
  for (const FLASH_LAYOUT_ENTRY_S& stEntry : upd::LayoutIndex()) {
    if (stEntry.pstLayout == nullptr) {
      EXPECT_EQ(stEntry.ulId, 0u);
    } else {
      // The position of the pair must equal the number of maps seen before it. If a spare stood at
      // position 2 and a map at 3, the count would be 2 and the check would fail.
      EXPECT_EQ(ulMaps++, static_cast<size_t>(&stEntry - upd::LayoutIndex().data())) << "spares come last";
    }
  }
  // A lower bound and not an equality, because a build may contain further layouts besides the
  // five documented here.
  EXPECT_GE(ulMaps, std::size(kLayoutIds));
}

TEST_F(ProfileSelection, ShippedSelectionIsProfile9WithLayout9) {
  // The expectations below are those of board 9, so they cannot hold where the build selects
  // another board at start-up.
  if (UPDATE_SLOTS_AB) GTEST_SKIP() << "a slot build selects a slot board";
  ASSERT_EQ(UPDATE_InitDeviceProfile(), 0);
  const DEVICE_PROFILE_S* pstProfile = upd::Profile();
  ASSERT_NE(pstProfile, nullptr);
  EXPECT_EQ(pstProfile->ulFlashType, upd::FLASH_TYPE_NAND);
  EXPECT_EQ(pstProfile->ulSupportMask, 0xffu);
  // Pointers are compared: the selected profile refers to the shared constant map, not to a copy
  // of it.
  EXPECT_EQ(pstProfile->pstLayout, Layout(9));
  struct Slot {
    int iSlot;
    uint32_t ulFileIndex;
    const char* pszDev;
  };
  // The file index is the slot's own number for the package and not the device number. The kernel,
  // for example, is file index 3 on /dev/mtd4.
  const Slot kSlots[] = {{upd::kSlotUboot, 0, "/dev/mtd1"},
                         {upd::kSlotConfig, 2, "/dev/mtd3"},
                         {upd::kSlotKernel, 3, "/dev/mtd4"},
                         {upd::kSlotProgram, 4, "/dev/mtd5"},
                         {upd::kSlotWeb, 5, "/dev/mtd6"}};
  for (const Slot& s : kSlots) {
    EXPECT_EQ(pstProfile->astPart[s.iSlot].ulFileIndex, s.ulFileIndex) << s.iSlot;
    EXPECT_STREQ(pstProfile->astPart[s.iSlot].pszDevName, s.pszDev) << s.iSlot;
  }
  // A null device name marks a slot that this board does not have.
  for (int iSlot : {upd::kSlotSlaveUboot, upd::kSlotSlaveKernel, upd::kSlotSlaveProgram, upd::kSlotTvConfig}) {
    EXPECT_EQ(pstProfile->astPart[iSlot].pszDevName, nullptr) << iSlot;
  }
  // The positions the installation and the hand-over read the update tool
  // and the customization archive from.
  EXPECT_EQ(upd::UpdateToolPos(), 8u);
  EXPECT_EQ(upd::CustomArchivePos(), 10u);
  EXPECT_EQ(pstProfile->pstLayout[16].ulSize, 0u) << "no TV config partition";
  // The selection is a copy: the constant table row stays without a layout.
  EXPECT_EQ(UPDATE_GetDeviceProfile(9)->pstProfile->pstLayout, nullptr);
}

TEST_F(ProfileSelection, UnknownIdsFailAndKeepTheCurrentProfile) {
  ASSERT_EQ(UPDATE_InitDeviceProfile(), 0);
  // A copy by value is needed. A reference to the current profile would change along with a wrong
  // selection, and the comparison would then always succeed.
  const DEVICE_PROFILE_S stBefore = *upd::Profile();
  struct Case {
    uint32_t ulProfile;
    uint32_t ulLayout;
  };
  const uint32_t ulPast = IdPastTheTables();
  // The cases are an unknown profile, an unknown layout, an id that has a profile but no layout,
  // and id 0, whose layout pair exists without a map. The last must fail too, or the profile would
  // be selected with a null map.
  for (const Case& c : {Case{ulPast, 9}, Case{9, ulPast}, Case{9, 7}, Case{9, 0}}) {
    EXPECT_EQ(UPDATE_InitDeviceProfileWith(c.ulProfile, c.ulLayout), -1) << c.ulProfile << "/" << c.ulLayout;
    EXPECT_EQ(upd::Profile()->ulSupportMask, stBefore.ulSupportMask);
    // This check exposes a half-done selection: a profile row copied before the layout was found
    // would carry the null layout of the table.
    EXPECT_EQ(upd::Profile()->pstLayout, stBefore.pstLayout);
    EXPECT_STREQ(upd::Profile()->astPart[upd::kSlotKernel].pszDevName, "/dev/mtd4");
  }
  // Shows that the selection still works after the failures. The two ids are independent: profile
  // 3 is accepted with layout 8 although their flash types differ, so the caller is responsible
  // for a fitting pair.
  ASSERT_EQ(UPDATE_InitDeviceProfileWith(3, 8), 0);
  EXPECT_EQ(upd::Profile()->ulFlashType, upd::FLASH_TYPE_NOR);
  EXPECT_EQ(upd::Profile()->ulSupportMask, 0x7ffu);
  EXPECT_EQ(upd::Profile()->pstLayout, Layout(8));
}

// Configure accepts an id only from its own lists; they must be exactly the
// ids the selection finds, or a build either refuses a board or starts a tool
// that ends every run with 255.
TEST_F(ProfileSelection, ConfigureAcceptsExactlyTheIdsTheSelectionFinds) {
  // The build configuration supplies each list as comma-separated numbers that fill the array
  // directly. The layout array hides the one of the same name at the top, which holds only the
  // documented layouts.
  constexpr uint32_t kProfileIds[] = {UPDATE_PROFILE_ID_LIST};
  constexpr uint32_t kLayoutIds[] = {UPDATE_LAYOUT_ID_LIST};
  // The range goes well beyond the known ids, so an id that the selection finds but configure does
  // not list is noticed as well.
  for (uint32_t ulId = 0; ulId < 256; ++ulId) {
    const bool bProfileListed =
        std::find(std::begin(kProfileIds), std::end(kProfileIds), ulId) != std::end(kProfileIds);
    const bool bLayoutListed = std::find(std::begin(kLayoutIds), std::end(kLayoutIds), ulId) != std::end(kLayoutIds);
    // A slot build also has the contract's rows, which its configure refuses.
    const bool bProfileFound = UPDATE_InitDeviceProfileWith(ulId, FLASH_LAYOUT_ID) == 0;
    // One id is varied while the other is the configured one, so a failure can only come from the
    // varied id. Each success changes the current profile, which the fixture puts back at the end.
    const bool bLayoutFound = UPDATE_InitDeviceProfileWith(DEVICE_PROFILE_ID, ulId) == 0;
    if (UPDATE_SLOTS_AB) {
      // Reads as "listed implies found". The reverse is not required in a slot build, because
      // there the selection also finds boards that configure does not offer.
      EXPECT_TRUE(!bProfileListed || bProfileFound) << "profile " << ulId;
      EXPECT_TRUE(!bLayoutListed || bLayoutFound) << "layout " << ulId;
      continue;
    }
    EXPECT_EQ(bProfileFound, bProfileListed) << "profile " << ulId;
    EXPECT_EQ(bLayoutFound, bLayoutListed) << "layout " << ulId;
  }
}

// The slot boards (a slot build only): slot A is the board's device and the
// map's entry; slot B a partition of its own of the same size that overlaps
// nothing else of the chip; the default build has no slots at all.
TEST_F(ProfileSelection, SlotPairsOfTheSlotBoards) {
  // The default build takes this branch and returns, so the checks further down run only in a slot
  // build.
  if (!UPDATE_SLOTS_AB) {
    ASSERT_EQ(UPDATE_InitDeviceProfile(), 0);
    EXPECT_TRUE(upd::SlotPairs().empty());
    for (const FLASH_LAYOUT_ENTRY_S& stEntry : upd::LayoutIndex()) EXPECT_EQ(upd::LayoutSlots(stEntry.ulId), nullptr);
    return;
  }
  struct Case {
    uint32_t ulId;
    std::vector<int> aiSlots;
    std::vector<const char*> apszB;
  };
  // Each id serves as profile and layout at once. Board 14 has no web slot, so it has two pairs
  // where board 13 has three.
  const Case kCases[] = {
      {13, {upd::kSlotKernel, upd::kSlotProgram, upd::kSlotWeb}, {"/dev/mtd9", "/dev/mtd10", "/dev/mtd11"}},
      {14, {upd::kSlotKernel, upd::kSlotProgram}, {"/dev/mtd9", "/dev/mtd10"}},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(UPDATE_InitDeviceProfileWith(c.ulId, c.ulId), 0) << c.ulId;
    const std::span<const upd::SLOT_PAIR_S> astPairs = upd::SlotPairs();
    // Fatal because the loop indexes the expected lists by the position of the pair.
    ASSERT_EQ(astPairs.size(), c.aiSlots.size()) << c.ulId;
    const FLASH_PART_S* pstMap = upd::Profile()->pstLayout;
    for (size_t i = 0; i < astPairs.size(); ++i) {
      const upd::SLOT_PAIR_S& stPair = astPairs[i];
      EXPECT_EQ(stPair.iSlot, c.aiSlots[i]);
      // Index 0 of a pair is slot A and index 1 is slot B, for the devices as well as for the
      // partitions.
      EXPECT_STREQ(stPair.apszDev[0], upd::Profile()->astPart[stPair.iSlot].pszDevName);
      EXPECT_STREQ(stPair.apszDev[1], c.apszB[i]);
      EXPECT_EQ(stPair.astPart[0].ulOffset, pstMap[upd::SlotLayoutEntry(stPair.iSlot)].ulOffset);
      EXPECT_EQ(stPair.astPart[1].ulSize, stPair.astPart[0].ulSize);
      // The addresses are compared, so the lookup has to return the element of the same table and
      // not an equal copy.
      EXPECT_EQ(upd::SlotPairOf(stPair.iSlot), &stPair);
      // Slot B overlaps no entry of the map and no other slot B.
      const uint64_t ullB0 = stPair.astPart[1].ulOffset, ullB1 = ullB0 + stPair.astPart[1].ulSize;
      // The loop starts after the whole-chip entry, which would overlap any slot B. Slot A is an
      // entry of the map, so this also proves that A and B of one pair are apart.
      for (int e = upd::kEntryUboot; e < upd::kLayoutEntries; ++e) {
        if (pstMap[e].ulSize == 0) continue;
        const uint64_t ullE0 = pstMap[e].ulOffset, ullE1 = ullE0 + pstMap[e].ulSize;
        // The areas are half-open, so one may end where the other starts: a slot B ending at
        // 0x200000 does not overlap an entry that begins at 0x200000. The ends are 64-bit so that
        // the sums cannot wrap.
        EXPECT_TRUE(ullB1 <= ullE0 || ullE1 <= ullB0) << c.ulId << " " << stPair.astPart[1].szName << " / " << e;
      }
      for (const upd::SLOT_PAIR_S& stOther : astPairs) {
        // The pair is told apart from the others by its address. Without the skip its slot B would
        // be compared with itself and count as an overlap.
        if (&stOther == &stPair) continue;
        const uint64_t ullO0 = stOther.astPart[1].ulOffset, ullO1 = ullO0 + stOther.astPart[1].ulSize;
        EXPECT_TRUE(ullB1 <= ullO0 || ullO1 <= ullB0);
      }
      // Keeps slot B inside the chip. An area past the end would overlap no entry and so pass the
      // checks above.
      EXPECT_LE(ullB1, static_cast<uint64_t>(pstMap[upd::kEntryChip].ulOffset) + pstMap[upd::kEntryChip].ulSize);
    }
    // A slot without a second copy gives null, so callers have to test the result before they use
    // it. The boot loader and the configuration exist only once on these boards.
    EXPECT_EQ(upd::SlotPairOf(upd::kSlotUboot), nullptr);
    EXPECT_EQ(upd::SlotPairOf(upd::kSlotConfig), nullptr);
  }
  // A contract board selected in a slot build has no slots.
  ASSERT_EQ(UPDATE_InitDeviceProfileWith(9, 9), 0);
  // The board selected just before had pairs, so an empty result also proves that a new selection
  // drops the slots of the old one.
  EXPECT_TRUE(upd::SlotPairs().empty());
}
