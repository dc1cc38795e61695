// SPDX-License-Identifier: Apache-2.0
// The sub-image kinds: one row per kind, row n standing for bit n of the
// image mask, with everything the modules know of a kind: its names, its
// partition's profile slot, its place in the results report and in the debug
// installation's choice. The installation, the debug installation, the
// writer, the command line, the hand-over and the report read these rows;
// none of them keeps a list of kinds of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace upd {

// Bits of the image mask, by kind.
inline constexpr uint32_t kMaskKernel = 0x001;
inline constexpr uint32_t kMaskProgram = 0x002;
inline constexpr uint32_t kMaskUboot = 0x004;
inline constexpr uint32_t kMaskConfig = 0x008;
inline constexpr uint32_t kMaskBootlog = 0x010;
inline constexpr uint32_t kMaskActivex = 0x020;
inline constexpr uint32_t kMaskUpdate = 0x040;
inline constexpr uint32_t kMaskOem = 0x080;
inline constexpr uint32_t kMaskSlaveUboot = 0x100;
inline constexpr uint32_t kMaskSlaveKernel = 0x200;
inline constexpr uint32_t kMaskSlaveProgram = 0x400;
inline constexpr uint32_t kMaskTvConfig = 0x800;
// A complete update: kernel, program image, web plug-in, customization and TV
// configuration, installed as one step.
inline constexpr uint32_t kMaskAll = kMaskKernel | kMaskProgram | kMaskActivex | kMaskOem | kMaskTvConfig;
static_assert(kMaskAll == 0x8a3);

// Slots of a board profile (DEVICE_PROFILE_S::astPart) by role. A kind names
// the slot of its partition here; the spare slots have no role: the profiles
// carry board data there that the tool never reads.
enum ProfileSlot : int {
  kSlotNone = -1,  // the kind has no partition of its own
  kSlotSpare0 = 0,
  kSlotUboot = 1,
  kSlotSpare2 = 2,
  kSlotConfig = 3,
  kSlotKernel = 4,
  kSlotProgram = 5,
  kSlotWeb = 6,
  kSlotSpare7 = 7,
  kSlotSpare8 = 8,
  kSlotSpare9 = 9,
  kSlotSlaveUboot = 10,
  kSlotSlaveKernel = 11,
  kSlotSlaveProgram = 12,
  kSlotTvConfig = 13,
  kSlotCount,
};
inline constexpr int kProfileSlots = kSlotCount;

inline constexpr size_t kMaxKindKeywords = 3;

struct IMAGE_KIND_S {
  uint32_t ulMask;                                  // its bit of the image mask
  const char* pszFileName = nullptr;                // its name in a package; also a pass label
  const char* apszKeywords[kMaxKindKeywords] = {};  // command-line words naming it; nullptr ends the list
  const char* pszHandoverWord = nullptr;            // the word a hand-over passes on; nullptr: none
  int iSlot = kSlotNone;                            // ProfileSlot of its partition
  bool bMayHoldJffs2 = false;                       // its partition may carry jffs2: a pass writing it
                                                    // stops the jffs2 collectors first
  uint8_t ucReportRank = 0;                         // place in the results report (1 first); 0: never named
  const char* pszReportName = nullptr;              // its name there; nullptr: "null"
  uint8_t ucDebugRank = 0;                          // order in which the debug installation tests the
                                                    // mask (1 first); 0: not installable that way
  const char* pszDebugFile = nullptr;               // the debug installation's image file
};

// The order is the mask's bit order and must not change.
inline constexpr IMAGE_KIND_S kImageKinds[] = {
    {.ulMask = kMaskKernel,
     .pszFileName = "uImage.bin",
     .apszKeywords = {"uImage"},
     .pszHandoverWord = "uImage",
     .iSlot = kSlotKernel,
     .bMayHoldJffs2 = true,
     .ucReportRank = 1,
     .pszReportName = "uImage",
     .ucDebugRank = 1,
     .pszDebugFile = "uImage"},
    {.ulMask = kMaskProgram,
     .pszFileName = "Program.bin",
     .apszKeywords = {"program", "program.img"},
     .pszHandoverWord = "program",
     .iSlot = kSlotProgram,
     .bMayHoldJffs2 = true,
     .ucReportRank = 2,
     .pszReportName = "program",
     .ucDebugRank = 2,
     .pszDebugFile = "program.img"},
    {.ulMask = kMaskUboot,
     .pszFileName = "Uboot.bin",
     .apszKeywords = {"u-boot", "u-boot.bin", "uboot"},
     .pszHandoverWord = "uboot",
     .iSlot = kSlotUboot,
     .bMayHoldJffs2 = true,
     .ucReportRank = 3,
     .pszReportName = "uboot",
     .ucDebugRank = 4,
     .pszDebugFile = "u-boot.bin"},
    {.ulMask = kMaskConfig,
     .pszFileName = "Config.bin",
     .apszKeywords = {"config", "config.img"},
     .pszHandoverWord = "config",
     .iSlot = kSlotConfig,
     .bMayHoldJffs2 = true,
     .ucReportRank = 4,
     .pszReportName = "config"},
    {.ulMask = kMaskBootlog,
     .pszFileName = "Bootlog.bin",
     .bMayHoldJffs2 = true,
     .ucReportRank = 5,
     .pszReportName = "bootlogo"},
    {.ulMask = kMaskActivex,
     .pszFileName = "Activex.bin",
     .apszKeywords = {"activex", "activex.img"},
     .pszHandoverWord = "activex",
     .iSlot = kSlotWeb,
     .bMayHoldJffs2 = true,
     .ucReportRank = 6,
     .pszReportName = "activex",
     .ucDebugRank = 3,
     .pszDebugFile = "activex.img"},
    // Named "null" in the report, which a request with this bit never gives.
    {.ulMask = kMaskUpdate, .pszFileName = "Update.bin", .ucReportRank = 7},
    {.ulMask = kMaskOem, .pszFileName = "Oem.bin", .ucReportRank = 8, .pszReportName = "oem"},
    {.ulMask = kMaskSlaveUboot,
     .pszFileName = "SlaveUboot.bin",
     .apszKeywords = {"slaveuboot"},
     .pszHandoverWord = "slaveuboot",
     .iSlot = kSlotSlaveUboot,
     .ucReportRank = 9,
     .pszReportName = "slave_uboot",
     .ucDebugRank = 5,
     .pszDebugFile = "u-boot_slave.bin"},
    {.ulMask = kMaskSlaveKernel,
     .pszFileName = "SlaveKernel.bin",
     .apszKeywords = {"slavekernel"},
     .pszHandoverWord = "slavekernel",
     .iSlot = kSlotSlaveKernel,
     .ucReportRank = 10,
     .pszReportName = "slave_kernel",
     .ucDebugRank = 6,
     .pszDebugFile = "uImage_slave"},
    {.ulMask = kMaskSlaveProgram,
     .pszFileName = "SlaveProgram.bin",
     .apszKeywords = {"slaveprogram"},
     .pszHandoverWord = "slaveprogram",
     .iSlot = kSlotSlaveProgram,
     .ucReportRank = 11,
     .pszReportName = "slave_program",
     .ucDebugRank = 7,
     .pszDebugFile = "program_slave.img"},
    {.ulMask = kMaskTvConfig,
     .pszFileName = "TvConfig.bin",
     .apszKeywords = {"tvconfig", "tvconfig.img"},
     .iSlot = kSlotTvConfig},
};
inline constexpr size_t kImageKindCount = sizeof(kImageKinds) / sizeof(kImageKinds[0]);

// The words naming the complete update, on the command line and in a hand-over.
inline constexpr const char* kAllKeyword = "all";

[[nodiscard]] constexpr bool KindTableInBitOrder() {
  for (size_t i = 0; i < kImageKindCount; ++i) {
    if (kImageKinds[i].ulMask != (1u << i)) return false;
  }
  return true;
}
static_assert(KindTableInBitOrder(), "row n of the kind table is bit n of the mask");
static_assert(kImageKindCount <= 16, "the request's image mask has 16 bits");

// The row of a one-bit mask, or nullptr.
[[nodiscard]] constexpr const IMAGE_KIND_S* FindImageKind(uint32_t ulMask) {
  for (const IMAGE_KIND_S& stKind : kImageKinds) {
    if (stKind.ulMask == ulMask) return &stKind;
  }
  return nullptr;
}

// The profile slot of a one-bit mask's kind, or kSlotNone. (No pointer is
// compared here: an AddressSanitizer build cannot compare the address of an
// inline table with nullptr at compile time, and static checks use this.)
[[nodiscard]] constexpr int KindSlot(uint32_t ulMask) {
  for (const IMAGE_KIND_S& stKind : kImageKinds) {
    if (stKind.ulMask == ulMask) return stKind.iSlot;
  }
  return kSlotNone;
}

// The mask of the kinds whose partition may carry jffs2.
[[nodiscard]] constexpr uint32_t Jffs2KindsMask() {
  uint32_t ulMask = 0;
  for (const IMAGE_KIND_S& stKind : kImageKinds) {
    if (stKind.bMayHoldJffs2) ulMask |= stKind.ulMask;
  }
  return ulMask;
}

// The kinds that have a rank in a field (ucReportRank, ucDebugRank), in rank
// order.
struct KIND_ORDER_S {
  const IMAGE_KIND_S* apstKind[kImageKindCount] = {};
  size_t ulCount = 0;
  [[nodiscard]] constexpr std::span<const IMAGE_KIND_S* const> Kinds() const { return {apstKind, ulCount}; }
};

[[nodiscard]] constexpr KIND_ORDER_S KindsByRank(uint8_t IMAGE_KIND_S::*pucRank) {
  KIND_ORDER_S stOrder;
  for (size_t ulRank = 1; ulRank <= kImageKindCount; ++ulRank) {
    for (const IMAGE_KIND_S& stKind : kImageKinds) {
      if (stKind.*pucRank == ulRank) stOrder.apstKind[stOrder.ulCount++] = &stKind;
    }
  }
  return stOrder;
}

// True when the ranks of a field are 1 to n, each once, so every ranked kind
// has its own place.
[[nodiscard]] constexpr bool RanksAreASequence(uint8_t IMAGE_KIND_S::*pucRank) {
  size_t ulRanked = 0;
  for (const IMAGE_KIND_S& stKind : kImageKinds) {
    if (stKind.*pucRank != 0) ++ulRanked;
  }
  for (size_t ulRank = 1; ulRank <= ulRanked; ++ulRank) {
    size_t ulHolders = 0;
    for (const IMAGE_KIND_S& stKind : kImageKinds) {
      if (stKind.*pucRank == ulRank) ++ulHolders;
    }
    if (ulHolders != 1) return false;
  }
  return true;
}
static_assert(RanksAreASequence(&IMAGE_KIND_S::ucReportRank), "report ranks are 1..n, each once");
static_assert(RanksAreASequence(&IMAGE_KIND_S::ucDebugRank), "debug ranks are 1..n, each once");

static_assert(std::ranges::all_of(kImageKinds,
                                  [](const IMAGE_KIND_S& stKind) {
                                    const bool bDebug = stKind.ucDebugRank != 0;
                                    return bDebug == (stKind.pszDebugFile != nullptr) &&
                                           (!bDebug || stKind.iSlot != kSlotNone);
                                  }),
              "a kind the debug installation takes has its file and its slot");

// The kinds in the order the results report names them.
inline constexpr KIND_ORDER_S kReportOrder = KindsByRank(&IMAGE_KIND_S::ucReportRank);
// The kinds in the order the debug installation tests the mask (first match wins).
inline constexpr KIND_ORDER_S kDebugOrder = KindsByRank(&IMAGE_KIND_S::ucDebugRank);

}  // namespace upd
