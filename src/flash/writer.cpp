// SPDX-License-Identifier: Apache-2.0
// The partition writer: target classification and command choice as tables,
// the plan runner with its attempts and messages, and the jffs2 collector stop.
#include "flash/writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/exec.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/sysctl.h"
#include "platform/sysinfo.h"

namespace {

using namespace upd;

constexpr const char* kMod = "update";

// ---- Commands ---------------------------------------------------------------

enum FlashCmd : int {
  kCmdNorWrite,      // whole chip at the absolute flash offset, through this program
  kCmdErase,         // erase through this program
  kCmdNandMboot,     // NAND boot loader
  kCmdUbiUpdateVol,  // NAND TV config volume
  kCmdNandProgram,   // NAND program-type partition
  kCmdNandPlain,     // any other NAND partition
  kCmdRawNorWrite,   // into the partition's own device, through the system's busybox
  kCmdRawErase,      // erase through the system's busybox
  kCmdNorPartWrite,  // into a slot's own NOR partition, through this program
};

// A word of a command: fixed text or one of the request's values.
enum WordKind : int { kLit = 0, kFileOffset, kLength, kFlashOffset, kImage, kDevice };

struct CMD_WORD_S {
  WordKind enKind = kLit;
  const char* pszText = nullptr;  // kLit only
};

constexpr int kMaxTemplateWords = 11;

struct CMD_TEMPLATE_S {
  FlashCmd enCmd;
  CMD_WORD_S astWord[kMaxTemplateWords];  // ends at the first literal without text
};

constexpr CMD_WORD_S Lit(const char* psz) { return {.enKind = kLit, .pszText = psz}; }
constexpr CMD_WORD_S kWordFileOffset = {.enKind = kFileOffset};
constexpr CMD_WORD_S kWordLength = {.enKind = kLength};
constexpr CMD_WORD_S kWordFlashOffset = {.enKind = kFlashOffset};
constexpr CMD_WORD_S kWordImage = {.enKind = kImage};
constexpr CMD_WORD_S kWordDevice = {.enKind = kDevice};

// The device tools' own options; the writer relies on their exit status only.
constexpr CMD_TEMPLATE_S kCmdTemplates[] = {
    {.enCmd = kCmdNorWrite,
     .astWord = {Lit(path::kBusybox), Lit("flashcp"), Lit("-g"), kWordFileOffset, Lit("-l"), kWordLength, Lit("-o"),
                 kWordFlashOffset, kWordImage, Lit(path::kWholeChipMtd)}},
    {.enCmd = kCmdErase, .astWord = {Lit(path::kBusybox), Lit("flash_eraseall"), kWordDevice}},
    {.enCmd = kCmdNandMboot,
     .astWord = {Lit(path::kNandWriteMboot), Lit("-g"), kWordFileOffset, Lit("-l"), kWordLength, Lit("-m"),
                 kWordImage}},
    {.enCmd = kCmdUbiUpdateVol,
     .astWord = {Lit(path::kUbiUpdateVol), Lit(path::kUbiVolume), Lit("--skip"), kWordFileOffset, Lit("-s"),
                 kWordLength, kWordImage}},
    {.enCmd = kCmdNandProgram,
     .astWord = {Lit(path::kNandWrite), Lit("-o"), kWordDevice, Lit("-g"), kWordFileOffset, Lit("-l"), kWordLength,
                 Lit("-m"), kWordImage}},
    {.enCmd = kCmdNandPlain,
     .astWord = {Lit(path::kNandWrite), Lit("-p"), kWordDevice, Lit("-g"), kWordFileOffset, Lit("-l"), kWordLength,
                 Lit("-m"), kWordImage}},
    {.enCmd = kCmdRawNorWrite,
     .astWord = {Lit(path::kSystemBusybox), Lit("flashcp"), Lit("-g"), kWordFileOffset, Lit("-l"), kWordLength,
                 Lit("-o"), kWordFlashOffset, kWordImage, kWordDevice}},
    {.enCmd = kCmdRawErase, .astWord = {Lit(path::kSystemBusybox), Lit("flash_eraseall"), kWordDevice}},
    {.enCmd = kCmdNorPartWrite,
     .astWord = {Lit(path::kBusybox), Lit("flashcp"), Lit("-g"), kWordFileOffset, Lit("-l"), kWordLength, Lit("-o"),
                 kWordFlashOffset, kWordImage, kWordDevice}},
};

std::vector<std::string> BuildCmd(FlashCmd enCmd, const FLASH_WRITE_S& stWrite) {
  std::vector<std::string> astrWords;
  for (const CMD_TEMPLATE_S& stTemplate : kCmdTemplates) {
    if (stTemplate.enCmd != enCmd) continue;
    for (const CMD_WORD_S& stWord : stTemplate.astWord) {
      switch (stWord.enKind) {
        case kLit:
          if (stWord.pszText == nullptr) return astrWords;
          astrWords.emplace_back(stWord.pszText);
          break;
        case kFileOffset:
          astrWords.push_back(std::to_string(stWrite.ulFileOffset));
          break;
        case kLength:
          astrWords.push_back(std::to_string(stWrite.ulLength));
          break;
        case kFlashOffset:
          astrWords.push_back(std::to_string(stWrite.ulFlashOffset));
          break;
        case kImage:
          astrWords.emplace_back(stWrite.pszImage != nullptr ? stWrite.pszImage : "");
          break;
        case kDevice:
          astrWords.emplace_back(stWrite.pszDevice);
          break;
      }
    }
  }
  return astrWords;
}

// ---- Targets ----------------------------------------------------------------

// Which root file system a target rule needs.
enum SystemNeed : int { kAnySystem, kBareSystem, kYaffs2System };

// A rule names a kind; its partition is the profile slot of the kind's row.
struct TARGET_RULE_S {
  uint32_t ulKind;
  SystemNeed enSystem;
  FlashTarget enTarget;
};

// First matching row wins; the config rule comes first because the config
// partition is never written, whatever else it might be.
constexpr TARGET_RULE_S kTargetRules[] = {
    {.ulKind = kMaskConfig, .enSystem = kAnySystem, .enTarget = kTargetConfig},
    {.ulKind = kMaskUboot, .enSystem = kBareSystem, .enTarget = kTargetBootLoader},
    {.ulKind = kMaskTvConfig, .enSystem = kBareSystem, .enTarget = kTargetTvConfig},
    {.ulKind = kMaskProgram, .enSystem = kYaffs2System, .enTarget = kTargetProgram},
    {.ulKind = kMaskActivex, .enSystem = kYaffs2System, .enTarget = kTargetProgram},
};

// The debug installation knows no boot-type targets and no config case.
constexpr TARGET_RULE_S kRawTargetRules[] = {
    {.ulKind = kMaskProgram, .enSystem = kAnySystem, .enTarget = kTargetProgram},
    {.ulKind = kMaskActivex, .enSystem = kAnySystem, .enTarget = kTargetProgram},
};

// The NAND write command and console marker of each target kind.
struct NAND_WRITE_RULE_S {
  FlashTarget enTarget;
  FlashCmd enCmd;
  const char* pszMarker;
};

constexpr NAND_WRITE_RULE_S kNandWriteRules[] = {
    {.enTarget = kTargetBootLoader, .enCmd = kCmdNandMboot, .pszMarker = "MTD_BOOTLOAD"},
    {.enTarget = kTargetTvConfig, .enCmd = kCmdUbiUpdateVol, .pszMarker = "MTD_BOOTLOAD"},
    {.enTarget = kTargetProgram, .enCmd = kCmdNandProgram, .pszMarker = "MTD_PROGRAM"},
    {.enTarget = kTargetOther, .enCmd = kCmdNandPlain, .pszMarker = nullptr},
};

bool HasDevice(const char* pszDevice) { return pszDevice != nullptr && pszDevice[0] != '\0'; }

// A device equals a slot when the texts are equal; an absent slot equals nothing.
bool IsSlot(const DEVICE_PROFILE_S& stProfile, int iSlot, const char* pszDevice) {
  if (iSlot == kSlotNone) return false;
  const char* pszSlotDev = stProfile.astPart[iSlot].pszDevName;
  return pszSlotDev != nullptr && pszDevice != nullptr && strcmp(pszSlotDev, pszDevice) == 0;
}

bool SystemMatches(SystemNeed enNeed, const ROOTFS_KIND_S& stRootfs) {
  const bool bBare = !stRootfs.bYaffs2 && !stRootfs.bJffs2 && !stRootfs.bSquashfs;
  return enNeed == kAnySystem || (enNeed == kBareSystem && bBare) || (enNeed == kYaffs2System && stRootfs.bYaffs2);
}

FlashTarget Classify(std::span<const TARGET_RULE_S> astRules, const DEVICE_PROFILE_S& stProfile,
                     const ROOTFS_KIND_S& stRootfs, const char* pszDevice) {
  for (const TARGET_RULE_S& stRule : astRules) {
    if (IsSlot(stProfile, KindSlot(stRule.ulKind), pszDevice) && SystemMatches(stRule.enSystem, stRootfs)) {
      return stRule.enTarget;
    }
  }
  return kTargetOther;
}

const NAND_WRITE_RULE_S& NandWriteRule(FlashTarget enTarget) {
  for (const NAND_WRITE_RULE_S& stRule : kNandWriteRules) {
    if (stRule.enTarget == enTarget) return stRule;
  }
  return kNandWriteRules[std::size(kNandWriteRules) - 1];
}

bool IsBare(const ROOTFS_KIND_S& stRootfs) { return SystemMatches(kBareSystem, stRootfs); }

// ---- Running ------------------------------------------------------------------

int RunWords(const FLASH_RUNNER_S& stRunner, const std::vector<std::string>& astrWords) {
  std::vector<const char*> apszWords;
  apszWords.reserve(astrWords.size());
  for (const std::string& strWord : astrWords) apszWords.push_back(strWord.c_str());
  return stRunner.pfnExec(apszWords);
}

// Up to kFlashWriteAttempts attempts, a pause between two; 0 or -1.
int AttemptWrite(const FLASH_PLAN_S& stPlan, const FLASH_RUNNER_S& stRunner) {
  UPD_LOG_ECHO(kMod, "%s", JoinWords(stPlan.astrWrite).c_str());
  for (int n = 0; n < kFlashWriteAttempts; ++n) {
    int iRet = RunWords(stRunner, stPlan.astrWrite);
    if (iRet == 0) return 0;
    if (stPlan.bNor) {
      UPD_LOG_ECHO(kMod, "NOR flash write failed[%d] error [%d]", n, iRet);
    } else {
      UPD_LOG_ECHO(kMod, "NAND flash write failed[%d].", n);
    }
    if (n + 1 < kFlashWriteAttempts) stRunner.pfnPause();
  }
  if (stPlan.bNor) {
    UPD_LOG_ECHO(kMod, "NOR flash write final failed.");
  } else {
    UPD_LOG_ECHO(kMod, "NAND flash write final failed.");
  }
  return -1;
}

// True when the runner takes the command: at most 30 words of at most 63
// characters, 511 characters in all.
bool FitsExecLimits(const std::vector<std::string>& astrWords) {
  if (astrWords.size() > static_cast<size_t>(kExecMaxWords)) return false;
  for (const std::string& strWord : astrWords) {
    if (strWord.size() >= static_cast<size_t>(kExecWordSize)) return false;
  }
  return JoinWords(astrWords).size() <= static_cast<size_t>(kExecMaxCmdLen);
}

ROOTFS_KIND_S ProbeRootfs() {
  return ROOTFS_KIND_S{UPDATE_IsRootfsYaffs2() == 0, UPDATE_IsRootfsJffs2() == 0, UPDATE_IsRootfsSquashfs() == 0};
}

int ExecWords(std::span<const char* const> words) { return UPDATE_ExecCmd(words); }
void PauseBetweenWrites() { std::this_thread::sleep_for(std::chrono::milliseconds(kFlashWritePauseMs)); }

// The common frame of both writers once the plan is made.
int WriteWithPlan(int iPlanned, const char* pszDevice, const FLASH_PLAN_S& stPlan) {
  if (iPlanned != 0) {
    UPD_LOG_ECHO(kMod, "Write flash failed, no device for the target.");
    return -1;
  }
  UPD_LOG_ECHO(kMod, "Begin write flash, mtd:%s", pszDevice);
  return RunFlashPlan(stPlan, DeviceFlashRunner());
}

}  // namespace

namespace upd {

const FLASH_RUNNER_S& DeviceFlashRunner() {
  static const FLASH_RUNNER_S s_stRunner = {ExecWords, UPDATE_RunShell, PauseBetweenWrites, SetNvramValue};
  return s_stRunner;
}

FlashTarget ClassifyFlashTarget(const DEVICE_PROFILE_S& stProfile, const ROOTFS_KIND_S& stRootfs,
                                const char* pszDevice) {
  return Classify(kTargetRules, stProfile, stRootfs, pszDevice);
}

FlashTarget ClassifyRawFlashTarget(const DEVICE_PROFILE_S& stProfile, const char* pszDevice) {
  return Classify(kRawTargetRules, stProfile, ROOTFS_KIND_S{}, pszDevice);
}

int PlanWriteFlash(const DEVICE_PROFILE_S& stProfile, const ROOTFS_KIND_S& stRootfs, const FLASH_WRITE_S& stWrite,
                   FLASH_PLAN_S* pstPlan) {
  *pstPlan = FLASH_PLAN_S{};
  if (!HasDevice(stWrite.pszDevice)) return -1;
  const FlashTarget enTarget = ClassifyFlashTarget(stProfile, stRootfs, stWrite.pszDevice);
  if (stWrite.ulFlashType == FLASH_TYPE_NOR) {
    pstPlan->bNor = true;
    // The config partition is only erased, nothing is written into it.
    pstPlan->astrWrite = BuildCmd(enTarget == kTargetConfig ? kCmdErase : kCmdNorWrite, stWrite);
    return 0;
  }
  if (enTarget == kTargetConfig && IsBare(stRootfs)) {
    pstPlan->bClearRuntime = true;  // cleared in the mounted file system instead
    return 0;
  }
  pstPlan->astrErase = BuildCmd(kCmdErase, stWrite);
  if (enTarget == kTargetConfig) return 0;
  const NAND_WRITE_RULE_S& stRule = NandWriteRule(enTarget);
  pstPlan->astrWrite = BuildCmd(stRule.enCmd, stWrite);
  pstPlan->pszMarker = stRule.pszMarker;
  pstPlan->bSyncMmap = enTarget == kTargetTvConfig;
  return 0;
}

int PlanWriteFlashSlot(const DEVICE_PROFILE_S& stProfile, const ROOTFS_KIND_S& stRootfs, const SLOT_PAIR_S& stPair,
                       int iTarget, const FLASH_WRITE_S& stWrite, FLASH_PLAN_S* pstPlan) {
  *pstPlan = FLASH_PLAN_S{};
  if (iTarget < 0 || iTarget >= kFirmwareSlots || !HasDevice(stPair.apszDev[iTarget])) return -1;
  FLASH_WRITE_S stSlotWrite = stWrite;
  stSlotWrite.pszDevice = stPair.apszDev[iTarget];
  if (stWrite.ulFlashType == FLASH_TYPE_NOR) {
    // The package places the image in slot A's part of the chip; a slot is
    // written through its own device, never through the whole chip, which
    // holds the running slot too.
    const FLASH_PART_S& stA = stPair.astPart[0];
    const uint64_t ullEnd = static_cast<uint64_t>(stWrite.ulFlashOffset) + stWrite.ulLength;
    if (stWrite.ulFlashOffset < stA.ulOffset || ullEnd > static_cast<uint64_t>(stA.ulOffset) + stA.ulSize) return -1;
    stSlotWrite.ulFlashOffset = stWrite.ulFlashOffset - stA.ulOffset;
    pstPlan->bNor = true;
    pstPlan->astrWrite = BuildCmd(kCmdNorPartWrite, stSlotWrite);
    return 0;
  }
  // The command slot A's partition would get, on slot B's device (or A's).
  FLASH_WRITE_S stAsA = stWrite;
  stAsA.pszDevice = stPair.apszDev[0];
  if (PlanWriteFlash(stProfile, stRootfs, stAsA, pstPlan) != 0) return -1;
  const FlashTarget enTarget = ClassifyFlashTarget(stProfile, stRootfs, stAsA.pszDevice);
  pstPlan->astrErase = BuildCmd(kCmdErase, stSlotWrite);
  pstPlan->astrWrite = BuildCmd(NandWriteRule(enTarget).enCmd, stSlotWrite);
  return 0;
}

int PlanWriteFlashRaw(const DEVICE_PROFILE_S& stProfile, const FLASH_WRITE_S& stWrite, FLASH_PLAN_S* pstPlan) {
  *pstPlan = FLASH_PLAN_S{};
  if (!HasDevice(stWrite.pszDevice)) return -1;
  if (stWrite.ulFlashType == FLASH_TYPE_NOR) {
    pstPlan->bNor = true;
    pstPlan->astrWrite = BuildCmd(kCmdRawNorWrite, stWrite);
    return 0;
  }
  const FlashTarget enTarget = ClassifyRawFlashTarget(stProfile, stWrite.pszDevice);
  pstPlan->astrErase = BuildCmd(kCmdRawErase, stWrite);
  pstPlan->astrWrite = BuildCmd(enTarget == kTargetProgram ? kCmdNandProgram : kCmdNandPlain, stWrite);
  return 0;
}

int RunFlashPlan(const FLASH_PLAN_S& stPlan, const FLASH_RUNNER_S& stRunner) {
  if (stPlan.bClearRuntime) {
    char szCmd[64];
    snprintf(szCmd, sizeof(szCmd), "rm -rf %s/*", path::kRuntimeDir);
    (void)stRunner.pfnShell(szCmd);
    UPD_LOG_ECHO(kMod, "%s.", szCmd);
    return 0;
  }
  if (!stPlan.astrErase.empty()) {
    // A write the runner would refuse every time must not cost the partition.
    if (!stPlan.astrWrite.empty() && !FitsExecLimits(stPlan.astrWrite)) {
      UPD_LOG_ECHO(kMod, "Write flash failed, command beyond the limits: %s", JoinWords(stPlan.astrWrite).c_str());
      return -1;
    }
    UPD_LOG_ECHO(kMod, "%s", JoinWords(stPlan.astrErase).c_str());
    int iRet = RunWords(stRunner, stPlan.astrErase);
    if (iRet != 0) {
      UPD_LOG_ONLY(kMod, "Erase flash failed, err=%d", iRet);
      UPD_LOG_ECHO(kMod, "Erase flash failed.");
      return iRet;
    }
  }
  if (!stPlan.astrWrite.empty()) {
    if (stPlan.pszMarker != nullptr) UPD_PRINT(kMod, "%s", stPlan.pszMarker);
    if (AttemptWrite(stPlan, stRunner) != 0) return -1;
    if (stPlan.bSyncMmap) {
      NVRAM_ITEM_S stItem;
      PLATFORM_FillNvramItem(&stItem, "sync_mmap", "1");
      (void)stRunner.pfnSetNvram(&stItem);  // the image is written; a stale flag is not a failed write
    }
  }
  UPD_LOG_ECHO(kMod, "Write flash over.");
  return 0;
}

std::string JoinWords(const std::vector<std::string>& astrWords) {
  std::string strLine;
  for (const std::string& strWord : astrWords) {
    if (!strLine.empty()) strLine += ' ';
    strLine += strWord;
  }
  return strLine;
}

void KillJffs2GcWith(const char* pszProcMtd, int (*pfnShell)(const char* pszCmd)) {
  int iCount = PLATFORM_CountLinesWithPrefix(pszProcMtd, "mtd");
  if (iCount < 0) {
    UPD_LOG_ECHO(kMod, "Failed to open %s", strerror(errno));
    iCount = 0;
  }
  // One killall for all names signals what one killall per name would: a
  // single shell instead of one per partition.
  std::string strCmd = "killall -9";
  for (int i = 0; i < iCount; ++i) {
    char szName[32];
    snprintf(szName, sizeof(szName), "jffs2_gcd_mtd%d", i);
    UPD_LOG_ECHO(kMod, "kill cmd killall -9 %s", szName);
    strCmd += ' ';
    strCmd += szName;
  }
  if (iCount > 0) (void)pfnShell(strCmd.c_str());
}

}  // namespace upd

int UPDATE_WriteFlash(const char* pszDevice, const char* pszBinFile, uint32_t ulFlashType, uint32_t ulFileOffset,
                      uint32_t ulLength, uint32_t ulFlashOffset) {
  const upd::FLASH_WRITE_S stWrite = {pszDevice, pszBinFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset};
  upd::FLASH_PLAN_S stPlan;
  // A target without a device fails before anything runs, the probes included.
  const int iPlanned = HasDevice(pszDevice) && upd::Profile() != nullptr
                           ? upd::PlanWriteFlash(*upd::Profile(), ProbeRootfs(), stWrite, &stPlan)
                           : -1;
  return WriteWithPlan(iPlanned, pszDevice, stPlan);
}

int UPDATE_WriteFlashRaw(const char* pszDevice, const char* pszImageFile, uint32_t ulFlashType, uint32_t ulFileOffset,
                         uint32_t ulLength, uint32_t ulFlashOffset) {
  const upd::FLASH_WRITE_S stWrite = {pszDevice, pszImageFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset};
  upd::FLASH_PLAN_S stPlan;
  const int iPlanned = upd::Profile() != nullptr ? upd::PlanWriteFlashRaw(*upd::Profile(), stWrite, &stPlan) : -1;
  return WriteWithPlan(iPlanned, pszDevice, stPlan);
}

void UPDATE_KillJffs2Gc() { upd::KillJffs2GcWith(upd::path::kProcMtd, UPDATE_RunShell); }

int UPDATE_WriteFlashSlot(const upd::SLOT_PAIR_S& stPair, int iTarget, const char* pszBinFile, uint32_t ulFlashType,
                          uint32_t ulFileOffset, uint32_t ulLength, uint32_t ulFlashOffset) {
  const upd::FLASH_WRITE_S stWrite = {stPair.apszDev[0], pszBinFile, ulFlashType,
                                      ulFileOffset,      ulLength,   ulFlashOffset};
  upd::FLASH_PLAN_S stPlan;
  const int iPlanned = upd::Profile() != nullptr
                           ? upd::PlanWriteFlashSlot(*upd::Profile(), ProbeRootfs(), stPair, iTarget, stWrite, &stPlan)
                           : -1;
  if (iPlanned != 0 && ulFlashType == upd::FLASH_TYPE_NOR) {
    UPD_LOG_ECHO(kMod, "Write flash failed, flash offset %u with %u bytes lies outside %s.", ulFlashOffset, ulLength,
                 stPair.astPart[0].szName);
    return -1;
  }
  return WriteWithPlan(iPlanned, iTarget >= 0 && iTarget < upd::kFirmwareSlots ? stPair.apszDev[iTarget] : "", stPlan);
}
