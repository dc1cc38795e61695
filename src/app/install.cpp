// SPDX-License-Identifier: Apache-2.0
// The installation sequence: pass planning, the per-pass preparation
// (checksum, "/tmp/oem", self-replacement, language, "/tmp/busybox",
// customization, jffs2 collectors) and the image steps as tables.
#include "app/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "build_config.h"
#include "custom/custom.h"
#include "custom/language.h"
#include "flash/profile.h"
#include "flash/selfreplace.h"
#include "flash/writer.h"
#include "job/job_state.h"
#include "package/crc.h"
#include "package/result.h"
#include "platform/exec.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"
#include "platform/sysctl.h"
#include "platform/sysinfo.h"
#if UPDATE_SLOTS_AB
#include "app/slot_install.h"
#endif

namespace {

using namespace upd;

constexpr const char* kMod = "update";
constexpr const char* kModComm = "update_comm";
constexpr const char* kAllName = "All.bin";
constexpr mode_t kRunnerMode = 0700;  // run by root only
constexpr bool kSlotBuild = UPDATE_SLOTS_AB != 0;

void RemountConfig();

// The image steps in the order they are written. The order is the contract
// (kernel first; boot loader and config last) and a test holds it.
constexpr INSTALL_STEP_S kSteps[] = {
    {.ulKind = kMaskKernel,
     .pszAnnounce = "update uImage......",
     .pszFailMsg = "update uImage failed.",
     .ulProgress = 60,
     .bEchoReadLine = true},
    {.ulKind = kMaskProgram,
     .pszAnnounce = "update program......",
     .pszFailMsg = "update program failed.",
     .ulProgress = 65},
    {.ulKind = kMaskTvConfig,
     .pszAnnounce = "update tvconfig......",
     .pszFailMsg = "update tvconfig failed.",
     .ulProgress = 70},
    {.ulKind = kMaskActivex, .pszAnnounce = "update web oem activex & logo......", .ulProgress = 80},
    {.ulKind = kMaskUboot,
     .pszAnnounce = "loading u-boot.bin....",
     .pszFailMsg = "update uboot failed.",
     .ulProgress = 85},
    // The config partition is cleared, not written: no sub-image is needed.
    {.ulKind = kMaskConfig,
     .pszAnnounce = "remount config mtd as read-only",
     .pfnPrepare = RemountConfig,
     .pszAfterPrepare = "loading config....",
     .bNeedsImage = false},
};

// The slave partitions, each only where the layout has one.
constexpr INSTALL_STEP_S kSlaveSteps[] = {
    {.ulKind = kMaskSlaveKernel,
     .ulAlsoFor = kMaskKernel,
     .iLayoutEntry = kEntrySlaveKernel,
     .pszAnnounce = "update slave uImage......",
     .pszFailMsg = "update slave uImage failed.",
     .ulProgress = 90},
    {.ulKind = kMaskSlaveProgram,
     .ulAlsoFor = kMaskProgram,
     .iLayoutEntry = kEntrySlaveProgram,
     .pszAnnounce = "update slave program......",
     .pszFailMsg = "update slave program failed.",
     .ulProgress = 95},
    {.ulKind = kMaskSlaveUboot,
     .ulAlsoFor = kMaskUboot,
     .iLayoutEntry = kEntrySlaveUboot,
     .pszAnnounce = "loading slave u-boot.bin....",
     .pszFailMsg = "update uboot failed."},
};

// Every step writes a kind that has a partition.
constexpr bool HasSlot(const INSTALL_STEP_S& stStep) { return KindSlot(stStep.ulKind) != kSlotNone; }
static_assert(std::ranges::all_of(kSteps, HasSlot) && std::ranges::all_of(kSlaveSteps, HasSlot),
              "a step writes a kind with a profile slot");

// The root file system names the remount type of the config partition.
void RemountConfig() {
  const char* pszType = nullptr;
  if (UPDATE_IsRootfsYaffs2() == 0) {
    pszType = "yaffs2";
  } else if (UPDATE_IsRootfsJffs2() == 0 || UPDATE_IsRootfsSquashfs() == 0) {
    pszType = "jffs2";
  }
  if (pszType == nullptr) {
    UPD_LOG_ECHO(kMod, "remount nothing");
    return;
  }
  char szCmd[128];
  snprintf(szCmd, sizeof(szCmd), "mount -o remount,ro -t %s %s %s", pszType, path::kConfigMtdBlock, path::kRuntimeDir);
  (void)UPDATE_RunShell(szCmd);
}

// A position at or beyond the table's count is never read: it is absent.
const PACKAGE_FILE_S& EntryAt(const UPDATE_INSTALL_S* pstInstall, uint32_t ulPos) {
  return GetSubImage(*pstInstall->pstFileStruct, ulPos);
}

bool StepRuns(const INSTALL_STEP_S& stStep, uint32_t ulMask) { return upd::StepRunsFor(stStep, ulMask); }

// True when the sub-image lies inside the package file. The checksum does not
// cover the table, so an entry may run past the end; the writer would erase
// the partition before its tool finds the image short.
bool WithinPackage(const char* pszBinFile, const PACKAGE_FILE_S& stFile) {
  struct stat stInfo;
  if (stat(pszBinFile, &stInfo) != 0) return false;
  return static_cast<uint64_t>(stFile.FileOffset) + stFile.FileLength <= static_cast<uint64_t>(stInfo.st_size);
}

void LogSubImage(const INSTALL_STEP_S& stStep, const PACKAGE_FILE_S& stFile) {
  UPDATE_Log(stStep.bEchoReadLine ? kLogEcho : kLogFile, kMod, __LINE__,
             "read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d",
             static_cast<int>(sizeof(stFile.FileName)), stFile.FileName, static_cast<int>(stFile.FileLength),
             static_cast<int>(stFile.FileOffset), static_cast<int>(stFile.FlashOffset));
}

// Announces and writes one step's sub-image: the writer's result.
int RunStep(const UPDATE_INSTALL_S* pstInstall, const INSTALL_STEP_S& stStep) {
  const DEVICE_PROFILE_S* pstProfile = upd::Profile();
  UPD_LOG_ECHO(kMod, "%s", stStep.pszAnnounce);
  if (stStep.pfnPrepare != nullptr) stStep.pfnPrepare();
  if (stStep.pszAfterPrepare != nullptr) UPD_LOG_ECHO(kMod, "%s", stStep.pszAfterPrepare);
  const DEVICE_PART_S& stPart = pstProfile->astPart[KindSlot(stStep.ulKind)];
  const uint32_t ulPos = stPart.ulFileIndex;
  const PACKAGE_FILE_S& stFile = EntryAt(pstInstall, ulPos);
  LogSubImage(stStep, stFile);
  if (stStep.bNeedsImage && stFile.FileLength == 0) {
    // A zero length would make the tools take the whole package file.
    UPD_LOG_ECHO(kMod, "no sub image at position %u, nothing written.", ulPos);
    return -1;
  }
  if (stStep.bNeedsImage && !EntryWithinSigned(stFile, pstInstall->ullSignedSize, ulPos, pstInstall->pszBinFile)) {
    return -1;
  }
  if (stStep.bNeedsImage && !WithinPackage(pstInstall->pszBinFile, stFile)) {
    UPD_LOG_ECHO(kMod, "sub image at position %u runs past the end of %s, nothing written.", ulPos,
                 pstInstall->pszBinFile);
    return -1;
  }
#if UPDATE_SLOTS_AB
  if (const SLOT_PAIR_S* pstPair = SlotPairOf(KindSlot(stStep.ulKind))) {
    return InstallSlotImage(*pstPair, pstInstall, stFile, stStep.ulKind);
  }
#endif
  return UPDATE_WriteFlash(stPart.pszDevName, pstInstall->pszBinFile, pstProfile->ulFlashType, stFile.FileOffset,
                           stFile.FileLength, stFile.FlashOffset);
}

// Runs a table of steps for the pass mask: 0 or the first counting failure.
int RunSteps(const UPDATE_INSTALL_S* pstInstall, const INSTALL_STEP_S* pstSteps, size_t ulCount) {
  for (size_t i = 0; i < ulCount; ++i) {
    const INSTALL_STEP_S& stStep = pstSteps[i];
    if (StepRuns(stStep, pstInstall->ulMask)) {
      int iRet = RunStep(pstInstall, stStep);
      if (iRet != 0 && stStep.pszFailMsg != nullptr) {
        UPD_LOG_ONLY(kMod, "%s", stStep.pszFailMsg);
        return iRet;
      }
    }
    if (stStep.ulProgress != 0) UPDATE_SetProgress(stStep.ulProgress);
  }
  return 0;
}

int CheckPackage(const UPDATE_INSTALL_S* pstInstall) {
  if (pstInstall->pstPara->ForceFlag == 1) return 0;
  const int iCrc = pstInstall->bFileCrcKnown ? upd::CompareFileCrc(pstInstall->ulCrcNum, pstInstall->ulFileCrc)
                                             : UPDATE_CheckFileCrc(pstInstall->ulCrcNum, pstInstall->pszBinFile);
  if (iCrc == 0) return 0;
  UPD_LOG_ECHO(kMod, "update check crc failed.");
  UPDATE_CleanTmpFiles();
  return kResultCheckFailed;
}

int RemoveOemDir() {
  char szCmd[64];
  snprintf(szCmd, sizeof(szCmd), "rm -rf %s", path::kOemDir);
  UPD_LOG_ONLY(kMod, "rm oem ");
  int iRet = UPDATE_RunShell(szCmd);
  if (iRet != 0) UPD_LOG_ONLY(kMod, "rm oem : %s failed.", szCmd);
  return iRet;
}

bool IsRunnable(const char* pszPath) { return access(pszPath, R_OK | X_OK) == 0; }

// Makes "/tmp/busybox" this program, so the writer's flashcp and
// flash_eraseall are our own applets: 0, -1 or the failing command's status.
// A file found there is used only when it is the tool's own (this program,
// or the package's tool a job put there); anything else, another user's
// program or a link, is replaced before anything is run from that name.
int EnsureBusybox() {
  if (IsOwnFile(path::kBusybox) && IsRunnable(path::kBusybox)) return 0;
  int iRet;
  std::string strCmd;
  if (IsOwnFile(path::kTmpUpdate) && IsRunnable(path::kTmpUpdate)) {
    strCmd = std::string("ln -s ") + path::kTmpUpdate + " " + path::kBusybox;
    iRet = FreeName(path::kBusybox) == 0 ? UPDATE_RunShell(strCmd.c_str()) : -1;
  } else {
    char szExe[64];
    if (PLATFORM_ReadSelfExe(szExe, sizeof(szExe)) < 0) {
      UPD_LOG_ECHO(kMod, "read update link failed, error: %s", strerror(errno));
      return -1;
    }
    strCmd = std::string(path::kCp) + " -f " + szExe + " " + path::kBusybox;
    iRet = CopyToOwnFile(path::kProcSelfExe, path::kBusybox, kRunnerMode) == 0 ? 0 : 1;
  }
  if (iRet != 0) UPD_LOG_ECHO(kMod, "exec cmd %s failed", strCmd.c_str());
  return iRet;
}

// Extracts and applies the customization archive unless the pass installs
// the boot loader: 0, or the extraction's result.
int ApplyCustomization(const UPDATE_INSTALL_S* pstInstall) {
  const PACKAGE_FILE_S& stCustom = EntryAt(pstInstall, upd::CustomArchivePos());
  UPD_LOG_ONLY(kMod, "customization length: %d.", static_cast<int>(stCustom.FileLength));
  if (stCustom.FileLength == 0 || (pstInstall->ulMask & kMaskUboot) != 0) return 0;
  if (!EntryWithinSigned(stCustom, pstInstall->ullSignedSize, upd::CustomArchivePos(), pstInstall->pszBinFile)) {
    return -1;
  }
  UPD_LOG_ONLY(kMod, "update custom file.");
  int iRet = UPDATE_UnpackFile(pstInstall->pszBinFile, stCustom.FileOffset, stCustom.FileLength, path::kCustomZip);
  if (iRet != 0) {
    UPD_LOG_ONLY(kMod, "update unpack custom file failed.");
    return iRet;
  }
  UPD_LOG_ONLY(kMod, "update UPDATE_LoadCustom.");
  if (UPDATE_LoadCustom(path::kCustomZip) != 0) UPD_LOG_ONLY(kMod, "load custom failed.");
  return 0;
}

}  // namespace

namespace upd {

size_t PlanInstallPasses(uint32_t ulUpdateType, uint32_t ulSupportMask, INSTALL_PASS_S astPass[kMaxInstallPasses]) {
  size_t ulCount = 0;
  uint32_t ulRest = ulUpdateType & ~kMaskUpdate;
  if ((ulRest & kMaskAll) == (ulSupportMask & kMaskAll)) {
    astPass[ulCount++] = {kMaskAll, kAllName};
    ulRest &= ~kMaskAll;
  }
  // One pass per remaining kind, TvConfig (bit 11) included: a request for it
  // alone writes it instead of installing nothing and reporting success.
  for (const IMAGE_KIND_S& stKind : kImageKinds) {
    if ((ulRest & stKind.ulMask) != 0) astPass[ulCount++] = {stKind.ulMask, stKind.pszFileName};
  }
  return ulCount;
}

bool StepRunsFor(const INSTALL_STEP_S& stStep, uint32_t ulMask) {
  if ((ulMask & StepMask(stStep)) == 0) return false;
  return stStep.iLayoutEntry < 0 || upd::Profile()->pstLayout[stStep.iLayoutEntry].ulSize != 0;
}

uint32_t PassMask(const UPDATE_INSTALL_S* pstInstall, uint32_t ulPassMask) {
  uint32_t ulMask = ulPassMask == kMaskAll ? kMaskAll & upd::Profile()->ulSupportMask : ulPassMask;
  if ((pstInstall->pstPara->UpdateType & kMaskUpdate) != 0) ulMask |= kMaskUpdate;
  return ulMask;
}

int PrepareStreamedPass(const UPDATE_INSTALL_S* pstInstall) {
  if (int iRet = RemoveOemDir(); iRet != 0) return iRet;
  if ((pstInstall->ulMask & kMaskUpdate) != 0 && EntryAt(pstInstall, upd::UpdateToolPos()).FileLength != 0) {
    UPD_LOG_ECHO(kMod, "slot build: the package's own update tool is not started; the new slot carries it.");
  }
  UPDATE_LoadLanguageCfg();
  if (int iRet = EnsureBusybox(); iRet != 0) return iRet;
  if ((pstInstall->ulMask & Jffs2KindsMask()) != 0) UPDATE_KillJffs2Gc();
  return 0;
}

void AnnounceStep(const UPDATE_INSTALL_S* pstInstall, const INSTALL_STEP_S& stStep, uint32_t ulPos) {
  UPD_LOG_ECHO(kMod, "%s", stStep.pszAnnounce);
  LogSubImage(stStep, EntryAt(pstInstall, ulPos));
}

const INSTALL_STEP_S* InstallSteps(size_t* pulCount) {
  *pulCount = std::size(kSteps);
  return kSteps;
}

const INSTALL_STEP_S* SlaveInstallSteps(size_t* pulCount) {
  *pulCount = std::size(kSlaveSteps);
  return kSlaveSteps;
}

}  // namespace upd

int UPDATE_InstallPackage(UPDATE_INSTALL_S* pstInstall) {
#if UPDATE_SLOTS_AB
  if (BeginSlotInstall(pstInstall->pstPara) != 0) return -1;
#endif
  INSTALL_PASS_S astPass[kMaxInstallPasses];
  const size_t ulCount = PlanInstallPasses(pstInstall->pstPara->UpdateType, upd::Profile()->ulSupportMask, astPass);
  for (size_t i = 0; i < ulCount; ++i) {
    pstInstall->ulMask = astPass[i].ulMask;
    pstInstall->pszImageName = astPass[i].pszImageName;
    int iRet = UPDATE_InstallPass(pstInstall);
    if (iRet != 0) {
      UPD_LOG_ECHO(kModComm, "update %s failed! ulRet=%d", astPass[i].pszImageName, iRet);
      return iRet;
    }
  }
  return 0;
}

int UPDATE_InstallPass(UPDATE_INSTALL_S* pstInstall) {
  pstInstall->ulMask = upd::PassMask(pstInstall, pstInstall->ulMask);
  UPDATE_LINK_S stLink = {};
  int iRet = UPDATE_InstallImages(pstInstall, &stLink);
  if (stLink.bLinked && rename(stLink.szLinkName, stLink.szBinName) != 0) {
    UPD_LOG_ONLY(kModComm, "failed to rename %s to %s, error: %s", stLink.szLinkName, stLink.szBinName,
                 strerror(errno));
  }
  return iRet;
}

int UPDATE_InstallImages(UPDATE_INSTALL_S* pstInstall, UPDATE_LINK_S* pstLink) {
  const uint32_t ulMask = pstInstall->ulMask;
  pstLink->bLinked = false;
  if (int iRet = CheckPackage(pstInstall); iRet != 0) return iRet;
  if (int iRet = RemoveOemDir(); iRet != 0) return iRet;
  const PACKAGE_FILE_S& stTool = EntryAt(pstInstall, upd::UpdateToolPos());
  const bool bNewerTool = (ulMask & kMaskUpdate) != 0 && stTool.FileLength != 0;
  if (bNewerTool && kSlotBuild) {
    // The new slot carries its own tool; one of another build could write in place.
    UPD_LOG_ECHO(kMod, "slot build: the package's own update tool is not started; the new slot carries it.");
  } else if (bNewerTool) {
    // The newer tool installs this pass; nothing else happens here.
    if (!EntryWithinSigned(stTool, pstInstall->ullSignedSize, upd::UpdateToolPos(), pstInstall->pszBinFile)) {
      return -1;
    }
    return UPDATE_SelfReplace(pstInstall, &stTool, pstLink);
  }
  UPDATE_LoadLanguageCfg();
  if (int iRet = EnsureBusybox(); iRet != 0) return iRet;
  if (int iRet = ApplyCustomization(pstInstall); iRet != 0) return iRet;
  if ((ulMask & Jffs2KindsMask()) != 0) UPDATE_KillJffs2Gc();
  if (int iRet = RunSteps(pstInstall, kSteps, std::size(kSteps)); iRet != 0) return iRet;
  return UPDATE_InstallSlaveImages(pstInstall);
}

int UPDATE_InstallSlaveImages(UPDATE_INSTALL_S* pstInstall) {
  return RunSteps(pstInstall, kSlaveSteps, std::size(kSlaveSteps));
}
