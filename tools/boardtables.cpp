// SPDX-License-Identifier: Apache-2.0
// boardtables: writes the tool's board profiles and flash layouts as JSON for
// the virtual recorder (sim/vreclib.py), so the simulated flash is the map of
// the C++ tables and a new board or layout is written once. The build runs it
// into <build>/sim/boards.json; "-" writes to standard output.
//
//   {"selected": {"profile", "layout"},   (the build's DEVICE_PROFILE_ID, FLASH_LAYOUT_ID)
//    "profiles": [{"id", "flag", "flash", "support_mask",
//                  "slots": [{"file_index", "device"}, ...]}, ...],
//    "layouts":  [{"id", "flash", "erase_size", "page_size",
//                  "entries": [{"name", "offset", "size", "erase_size", "flag", "mtd"}, ...],
//                  "slots": null or {"b_entries": [{"slot", "name", "offset", "size", "erase_size", "mtd",
//                                                   "device"}, ...],
//                                    "env": [{"mtd", "device", "env_size", "sector_size", "sectors"}, x2]}},
//                  ...]}
//
// A map with two firmware slots (a slot build only) has "slots": slot B's
// partition of each slotted kind ("slot" the kind's profile slot; slot A's is
// the entry the board's device names) and the two environment copies as a
// fw_env.config names them.
// "flash" is "nand" or "nor", "device" null for a slot without one, "mtd" -1
// for an entry without a device. Exit status 0, or 1 when the file cannot be
// written.
#include <cstdio>
#include <cstring>
#include <string>

#include "build_config.h"
#include "flash/profile.h"

namespace {

const char* FlashName(uint32_t ulFlashType) { return ulFlashType == upd::FLASH_TYPE_NOR ? "nor" : "nand"; }

// The tables' texts are device paths and partition names: plain ASCII
// without quotes or backslashes, which a JSON string takes as they are.
std::string Quoted(const char* psz) { return psz == nullptr ? "null" : "\"" + std::string(psz) + "\""; }

std::string ProfileJson(const DEVICE_PROFILE_ENTRY_S& stEntry) {
  const DEVICE_PROFILE_S& stProfile = *stEntry.pstProfile;
  std::string strOut = "{\"id\": " + std::to_string(stEntry.ulId) + ", \"flag\": " + std::to_string(stProfile.ulFlag) +
                       ", \"flash\": \"" + FlashName(stProfile.ulFlashType) +
                       "\", \"support_mask\": " + std::to_string(stProfile.ulSupportMask) + ", \"slots\": [";
  for (int i = 0; i < upd::kProfileSlots; ++i) {
    if (i > 0) strOut += ", ";
    strOut += "{\"file_index\": " + std::to_string(stProfile.astPart[i].ulFileIndex) +
              ", \"device\": " + Quoted(stProfile.astPart[i].pszDevName) + "}";
  }
  return strOut + "]}";
}

std::string LayoutJson(const FLASH_LAYOUT_ENTRY_S& stEntry, const upd::FLASH_CHIP_S& stChip) {
  std::string strOut = "{\"id\": " + std::to_string(stEntry.ulId) + ", \"flash\": \"" + FlashName(stChip.ulFlashType) +
                       "\", \"erase_size\": " + std::to_string(stChip.ulEraseSize) +
                       ", \"page_size\": " + std::to_string(stChip.ulPageSize) + ", \"entries\": [";
  for (int i = 0; i < upd::kLayoutEntries; ++i) {
    const FLASH_PART_S& stPart = stEntry.pstLayout[i];
    if (i > 0) strOut += ",\n      ";
    const std::string strName(stPart.szName, strnlen(stPart.szName, sizeof(stPart.szName)));
    strOut += "{\"name\": " + Quoted(strName.c_str()) + ", \"offset\": " + std::to_string(stPart.ulOffset) +
              ", \"size\": " + std::to_string(stPart.ulSize) +
              ", \"erase_size\": " + std::to_string(stPart.ulEraseSize) +
              ", \"flag\": " + std::to_string(stPart.ulFlag) + ", \"mtd\": " + std::to_string(stChip.aiMtd[i]) + "}";
  }
  strOut += "],\n    \"slots\": ";
  const upd::LAYOUT_SLOTS_S* pstSlots = upd::LayoutSlots(stEntry.ulId);
  if (pstSlots == nullptr) return strOut + "null}";
  strOut += "{\"b_entries\": [";
  bool bFirst = true;
  for (const upd::SLOT_B_PART_S& stB : pstSlots->astB) {
    if (stB.iSlot == upd::kSlotNone) continue;
    strOut += std::string(bFirst ? "" : ",\n      ") + "{\"slot\": " + std::to_string(stB.iSlot) +
              ", \"name\": " + Quoted(stB.pszName) + ", \"offset\": " + std::to_string(stB.ulOffset) +
              ", \"size\": " + std::to_string(stB.ulSize) + ", \"erase_size\": " + std::to_string(stChip.ulEraseSize) +
              ", \"mtd\": " + std::to_string(stB.iMtd) + ", \"device\": " + Quoted(stB.pszDevName) + "}";
    bFirst = false;
  }
  strOut += "],\n    \"env\": [";
  bFirst = true;
  for (const upd::SLOT_ENV_COPY_S& stEnv : pstSlots->astEnv) {
    const int iMtd = stChip.aiMtd[stEnv.iEntry];
    strOut += std::string(bFirst ? "" : ", ") + "{\"mtd\": " + std::to_string(iMtd) + ", \"device\": \"/dev/mtd" +
              std::to_string(iMtd) + "\", \"env_size\": " + std::to_string(stEnv.ulEnvSize) +
              ", \"sector_size\": " + std::to_string(stChip.ulEraseSize) +
              ", \"sectors\": " + std::to_string(stEnv.ulSectors) + "}";
    bFirst = false;
  }
  return strOut + "]}}";
}

std::string TablesJson() {
  std::string strOut = "{\"selected\": {\"profile\": " + std::to_string(DEVICE_PROFILE_ID) +
                       ", \"layout\": " + std::to_string(FLASH_LAYOUT_ID) + "},\n\"profiles\": [\n";
  bool bFirst = true;
  for (const DEVICE_PROFILE_ENTRY_S& stEntry : upd::ProfileIndex()) {
    strOut += (bFirst ? "  " : ",\n  ") + ProfileJson(stEntry);
    bFirst = false;
  }
  strOut += "],\n\"layouts\": [\n";
  bFirst = true;
  for (const FLASH_LAYOUT_ENTRY_S& stEntry : upd::LayoutIndex()) {
    const upd::FLASH_CHIP_S* pstChip = upd::LayoutChip(stEntry.ulId);
    if (stEntry.pstLayout == nullptr || pstChip == nullptr) continue;  // a spare pair
    strOut += (bFirst ? "  " : ",\n  ") + LayoutJson(stEntry, *pstChip);
    bFirst = false;
  }
  return strOut + "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: boardtables OUT.json|-\n");
    return 1;
  }
  const std::string strJson = TablesJson();
  const bool bStdout = strcmp(argv[1], "-") == 0;
  FILE* pOut = bStdout ? stdout : fopen(argv[1], "w");
  if (pOut == nullptr) {
    perror(argv[1]);
    return 1;
  }
  const bool bWritten = fwrite(strJson.data(), 1, strJson.size(), pOut) == strJson.size();
  const bool bClosed = bStdout ? fflush(pOut) == 0 : fclose(pOut) == 0;
  if (!bWritten || !bClosed) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
