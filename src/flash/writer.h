// SPDX-License-Identifier: Apache-2.0
// src/flash/ owns the flash: board profiles and layouts, applets, partition writer, self-replacement.
// It may use job, package and platform; never bootenv, custom or fetch (its siblings), nor app.
//
// The partition writer: puts one image (a byte range of a file) into one
// flash partition by running the right device tool, and stops the jffs2
// garbage collectors before an installation writes.
//
// The writer never touches flash itself. It plans the commands as data (which
// tool, which words, which console marker) from the profile, the target device
// and the root file system named on the kernel command line, then runs the
// plan: an erase once, a write up to kFlashWriteAttempts times with a pause
// of kFlashWritePauseMs between two. Every
// command runs without a shell, one operand per word. Messages are logged by
// module "update".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "flash/profile.h"
#include "platform/device.h"

namespace upd {

inline constexpr int kFlashWriteAttempts = 10;
inline constexpr uint32_t kFlashWritePauseMs = 1000;

// What the kernel command line names as root file system.
struct ROOTFS_KIND_S {
  bool bYaffs2;
  bool bJffs2;
  bool bSquashfs;
};

// How the writer treats the target device.
enum FlashTarget : int {
  kTargetOther = 0,
  kTargetConfig,      // the profile's config partition: cleared, never written
  kTargetBootLoader,  // boot loader on a bare system
  kTargetTvConfig,    // TV config on a bare system
  kTargetProgram,     // program or web partition (on a yaffs2 system for UPDATE_WriteFlash)
};

// One write request: the inputs of both writers.
struct FLASH_WRITE_S {
  const char* pszDevice;   // target partition device (a profile slot's), or nullptr
  const char* pszImage;    // file holding the image
  uint32_t ulFlashType;    // FLASH_TYPE_NOR selects the NOR path, anything else NAND
  uint32_t ulFileOffset;   // first byte of the image in the file
  uint32_t ulLength;       // bytes to write
  uint32_t ulFlashOffset;  // where the image goes on a whole-chip NOR flash
};

// The commands of one write, as data.
struct FLASH_PLAN_S {
  bool bNor = false;                   // the attempts report as NOR (else NAND)
  bool bClearRuntime = false;          // only "rm -rf /var/runtime/*"; nothing else runs
  std::vector<std::string> astrErase;  // run once before the write; empty: none
  std::vector<std::string> astrWrite;  // attempted up to kFlashWriteAttempts times; empty: none
  const char* pszMarker = nullptr;     // console marker before the write, or nullptr
  bool bSyncMmap = false;              // set nvram "sync_mmap" to "1" after the write
};

// The side effects a plan needs; the writers use the device's own.
struct FLASH_RUNNER_S {
  int (*pfnExec)(std::span<const char* const> words);  // command without a shell
  int (*pfnShell)(const char* pszCmd);                 // fixed command line
  void (*pfnPause)();                                  // between two write attempts
  int (*pfnSetNvram)(const NVRAM_ITEM_S* pstItem);
};

// UPDATE_ExecCmd, UPDATE_RunShell, a sleep of kFlashWritePauseMs, SetNvramValue.
[[nodiscard]] const FLASH_RUNNER_S& DeviceFlashRunner();

// The target kind of UPDATE_WriteFlash / UPDATE_WriteFlashRaw.
[[nodiscard]] FlashTarget ClassifyFlashTarget(const DEVICE_PROFILE_S& stProfile, const ROOTFS_KIND_S& stRootfs,
                                              const char* pszDevice);
[[nodiscard]] FlashTarget ClassifyRawFlashTarget(const DEVICE_PROFILE_S& stProfile, const char* pszDevice);

// Plans a slot write (UPDATE_WriteFlashSlot): 0, or -1 when the target slot
// has no device or, on NOR, the image lies outside slot A's place.
[[nodiscard]] int PlanWriteFlashSlot(const DEVICE_PROFILE_S& stProfile, const ROOTFS_KIND_S& stRootfs,
                                     const SLOT_PAIR_S& stPair, int iTarget, const FLASH_WRITE_S& stWrite,
                                     FLASH_PLAN_S* pstPlan);

// Plans a write: 0 with the plan filled, or -1 when the target has no device
// (no message; the writers log it).
[[nodiscard]] int PlanWriteFlash(const DEVICE_PROFILE_S& stProfile, const ROOTFS_KIND_S& stRootfs,
                                 const FLASH_WRITE_S& stWrite, FLASH_PLAN_S* pstPlan);
[[nodiscard]] int PlanWriteFlashRaw(const DEVICE_PROFILE_S& stProfile, const FLASH_WRITE_S& stWrite,
                                    FLASH_PLAN_S* pstPlan);

// Runs a plan with its messages: 0, the erase command's non-zero result, or
// -1 after kFlashWriteAttempts failed writes. A write command the runner would refuse
// (words or length beyond its limits) fails with -1 before an erase runs.
[[nodiscard]] int RunFlashPlan(const FLASH_PLAN_S& stPlan, const FLASH_RUNNER_S& stRunner);

// The words joined by single blanks, as the command is logged.
[[nodiscard]] std::string JoinWords(const std::vector<std::string>& astrWords);

// The jffs2 garbage-collector stop for a given partition listing and runner.
void KillJffs2GcWith(const char* pszProcMtd, int (*pfnShell)(const char* pszCmd));

}  // namespace upd

// Writes a sub-image of the package into the partition `pszDevice`: 0 when
// written (or, for the config partition, cleared), the erase command's
// non-zero result when the NAND erase fails, -1 after kFlashWriteAttempts
// failed writes, or -1 before anything runs when the target has no device or the
// NAND write command is beyond the runner's limits. Logs its own messages.
[[nodiscard]] int UPDATE_WriteFlash(const char* pszDevice, const char* pszBinFile, uint32_t ulFlashType,
                                    uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset);

// Writes a slotted sub-image into slot iTarget's partition of its pair (slot
// builds): the command the writer above gives slot A's partition, on the
// target slot's device; on NOR into that partition's own device at the
// offset relative to slot A's start (-1 with a message, before anything
// runs, when the image lies outside slot A's place). The same results.
[[nodiscard]] int UPDATE_WriteFlashSlot(const upd::SLOT_PAIR_S& stPair, int iTarget, const char* pszBinFile,
                                        uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulLength,
                                        uint32_t ulFlashOffset);

// Reads back ulLength bytes of the partition, as the writer placed them (on
// NAND in the good blocks, bad ones skipped, from the start; on NOR from
// ulFlashOffset of the partition), and compares them with the package file
// at ulFileOffset: 0 when equal, -1 with a message naming the first
// difference or the failed read.
[[nodiscard]] int UPDATE_VerifyFlash(const char* pszDevice, const char* pszBinFile, uint32_t ulFileOffset,
                                     uint32_t ulLength, uint32_t ulFlashOffset);

// Writes a whole raw image file (debug installation): the same results.
[[nodiscard]] int UPDATE_WriteFlashRaw(const char* pszDevice, const char* pszImageFile, uint32_t ulFlashType,
                                       uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset);

// Stops the jffs2 garbage-collector threads of every partition listed in
// "/proc/mtd" ("killall -9 jffs2_gcd_mtdN"); results are ignored.
void UPDATE_KillJffs2Gc();
