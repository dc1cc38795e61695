// SPDX-License-Identifier: Apache-2.0
// The sub-image kinds: one row per kind, row n standing for bit n of the
// image mask, with every name the modules give a kind. Tables elsewhere that
// hold a column of their own per kind are indexed by ImageKindIndex and
// checked to cover every kind.
#pragma once

#include <cstddef>
#include <cstdint>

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

inline constexpr size_t kMaxKindKeywords = 3;

struct IMAGE_KIND_S {
  uint32_t ulMask;                             // its bit of the image mask
  const char* pszFileName;                     // its name in a package; also a pass label
  const char* apszKeywords[kMaxKindKeywords];  // command-line words naming it; nullptr ends the list
  const char* pszHandoverWord;                 // the word a hand-over passes on; nullptr: none
  const char* pszReportName;                   // in the results report; nullptr: "null"
};

// The order is the mask's bit order and must not change.
inline constexpr IMAGE_KIND_S kImageKinds[] = {
    {kMaskKernel, "uImage.bin", {"uImage"}, "uImage", "uImage"},
    {kMaskProgram, "Program.bin", {"program", "program.img"}, "program", "program"},
    {kMaskUboot, "Uboot.bin", {"u-boot", "u-boot.bin", "uboot"}, "uboot", "uboot"},
    {kMaskConfig, "Config.bin", {"config", "config.img"}, "config", "config"},
    {kMaskBootlog, "Bootlog.bin", {}, nullptr, "bootlogo"},
    {kMaskActivex, "Activex.bin", {"activex", "activex.img"}, "activex", "activex"},
    {kMaskUpdate, "Update.bin", {}, nullptr, nullptr},
    {kMaskOem, "Oem.bin", {}, nullptr, "oem"},
    {kMaskSlaveUboot, "SlaveUboot.bin", {"slaveuboot"}, "slaveuboot", "slave_uboot"},
    {kMaskSlaveKernel, "SlaveKernel.bin", {"slavekernel"}, "slavekernel", "slave_kernel"},
    {kMaskSlaveProgram, "SlaveProgram.bin", {"slaveprogram"}, "slaveprogram", "slave_program"},
    {kMaskTvConfig, "TvConfig.bin", {"tvconfig", "tvconfig.img"}, nullptr, nullptr},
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
static_assert(kImageKindCount == 12, "the image mask has twelve kinds");
static_assert(KindTableInBitOrder(), "row n of the kind table is bit n of the mask");

// The row of a one-bit mask, or nullptr.
[[nodiscard]] constexpr const IMAGE_KIND_S* FindImageKind(uint32_t ulMask) {
  for (const IMAGE_KIND_S& stKind : kImageKinds) {
    if (stKind.ulMask == ulMask) return &stKind;
  }
  return nullptr;
}

}  // namespace upd
