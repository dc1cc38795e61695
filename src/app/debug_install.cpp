// SPDX-License-Identifier: Apache-2.0
// The debug single-image installation. The kind is chosen in the kinds'
// debug order; the image is fetched with the device's clients run
// without a shell (every operand one argument, the password never logged),
// then handed whole to the raw partition writer. A missing image file (or a
// name the write command cannot carry) is noticed before the writer runs, so
// the partition is never erased for it.
#include "app/debug_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "flash/writer.h"
#include "job/job_state.h"
#include "job/request.h"
#include "package/result.h"
#include "package/signature.h"
#include "platform/exec.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"

namespace {

constexpr const char* kMod = "update";

// Progress published on the way.
constexpr uint32_t kProgressStart = 5;
constexpr uint32_t kProgressServicesStopped = 10;
constexpr uint32_t kProgressFetched = 40;

void PauseMs(uint32_t ulMs) { std::this_thread::sleep_for(std::chrono::milliseconds(ulMs)); }

// Fetches the image when the transfer type calls for it: 0, or -1 (logged).
int FetchImage(const upd::DEBUG_REQUEST_S& stReq, const upd::DEBUG_NAMES_S& stNames, const upd::DEBUG_ENV_S& stEnv) {
  upd::TRANSFER_CMD_S stCmd{};
  if (!upd::BuildDebugFetchCmd(stReq, stNames, stEnv.pszClient, &stCmd)) return 0;
  return upd::RunDebugFetch(stCmd, stNames.szImage, stEnv.ulPauseMs);
}

// Writes the whole image file into the kind's partition: 0, or the failure
// (logged as "update uImage failed.", whatever the kind).
int WriteImage(const char* pszDevice, const char* pszImage, const DEVICE_PROFILE_S& stProfile,
               const upd::DEBUG_ENV_S& stEnv) {
  const int64_t llSize = UPDATE_GetFileSize(pszImage);
  // What the write can never get past fails here, before the writer would
  // erase the partition: a file that cannot be examined, one beyond the
  // writer's 32-bit length, or a path longer than the runner takes as a word.
  int iRet = -1;
  if (llSize < 0 || llSize > static_cast<int64_t>(UINT32_MAX)) {
    UPD_LOG_ONLY(kMod, "image file %s cannot be examined", pszImage);
  } else if (strlen(pszImage) >= static_cast<size_t>(upd::kExecWordSize)) {
    UPD_LOG_ONLY(kMod, "image file name %s is too long for the write command", pszImage);
  } else {
    iRet = stEnv.pfnWriteRaw(pszDevice, pszImage, stProfile.ulFlashType, 0, static_cast<uint32_t>(llSize), 0);
  }
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "update uImage failed.");
    return iRet;
  }
  return 0;
}

void StopServicesIn(const upd::DEBUG_ENV_S& stEnv) {
  if (!stEnv.pfnServicesStopped()) stEnv.pfnStopServices();
}

}  // namespace

namespace upd {

const IMAGE_KIND_S* FindDebugKind(uint32_t ulMask) {
  for (const IMAGE_KIND_S* pstKind : kDebugOrder.Kinds()) {
    if ((ulMask & pstKind->ulMask) != 0) return pstKind;
  }
  return nullptr;
}

DEBUG_REQUEST_S DebugRequestOf(const UPDATE_PARA_S* pstPara) {
  DEBUG_REQUEST_S stReq{};
  stReq.ulMask = pstPara->UpdateType;
  stReq.usTransType = pstPara->TransType;
  stReq.pszRemote = pstPara->szRemote;
  stReq.pszUser = pstPara->szUser;
  stReq.pszPassword = pstPara->szPassword;
  stReq.pszDir = pstPara->PathFlag == 1 ? pstPara->szPath : nullptr;
  return stReq;
}

bool DebugFetches(uint16_t usTransType) { return TransferOf(usTransType).bDebug; }

void BuildDebugNames(uint16_t usTransType, const char* pszDir, const char* pszFileName, const char* pszTmpDir,
                     DEBUG_NAMES_S* pstNames) {
  if (pszDir != nullptr) {
    snprintf(pstNames->szSource, sizeof(pstNames->szSource), "%s/%s", pszDir, pszFileName);
  } else {
    snprintf(pstNames->szSource, sizeof(pstNames->szSource), "%s", pszFileName);
  }
  if (!DebugFetches(usTransType) && pszDir != nullptr) {
    snprintf(pstNames->szImage, sizeof(pstNames->szImage), "%s", pstNames->szSource);
  } else {
    snprintf(pstNames->szImage, sizeof(pstNames->szImage), "%s/%s", pszTmpDir, pszFileName);
  }
}

bool BuildDebugFetchCmd(const DEBUG_REQUEST_S& stReq, const DEBUG_NAMES_S& stNames, const char* pszClient,
                        TRANSFER_CMD_S* pstCmd) {
  const TRANSFER_S& stTransfer = TransferOf(stReq.usTransType);
  if (!stTransfer.bDebug) return false;
  const TRANSFER_ARGS_S stArgs = {stReq.pszRemote, stReq.pszUser, stReq.pszPassword, stNames.szSource, stNames.szImage};
  return BuildClientCmd(stTransfer, pszClient, stArgs, pstCmd);
}

int RunDebugFetch(const TRANSFER_CMD_S& stCmd, const char* pszLocal, uint32_t ulPauseMs) {
  UPD_LOG_ONLY(kMod, "loadinging....");
  UPD_LOG_ONLY(kMod, "loading cmd: %s", JoinMasked(stCmd).c_str());
  UPD_PRINT(kMod, "%s", "");  // an empty console line
  for (int iAttempt = 0; iAttempt < kTransferAttempts; ++iAttempt) {
    if (PrepareClientFile(pszLocal) && UPDATE_ExecArgv(const_cast<char* const*>(stCmd.apszArgv)) == 0 &&
        IsOwnFile(pszLocal)) {
      UPD_LOG_ONLY(kMod, "loading done!");
      return 0;
    }
    PauseMs(ulPauseMs);
  }
  UPD_LOG_ECHO(kMod, "load image file failed! please try again!");
  return -1;
}

const DEBUG_ENV_S& DeviceDebugEnv() {
  static const DEBUG_ENV_S stEnv = {
      path::kTmpDir,        nullptr, kTransferPauseMs, UPDATE_SetProgress, upd::ServicesStopped, UPDATE_StopServices,
      UPDATE_WriteFlashRaw,
  };
  return stEnv;
}

int LoadSingleImageWith(const DEBUG_REQUEST_S& stReq, const DEVICE_PROFILE_S& stProfile, const DEBUG_ENV_S& stEnv) {
  const IMAGE_KIND_S* pstKind = FindDebugKind(stReq.ulMask);
  if (pstKind == nullptr) {
    UPD_LOG_ECHO(kMod, "not support this type, please check you param!");
    return -1;
  }
  DEBUG_NAMES_S stNames{};
  BuildDebugNames(stReq.usTransType, stReq.pszDir, pstKind->pszDebugFile, stEnv.pszTmpDir, &stNames);
  stEnv.pfnSetProgress(kProgressStart);
  StopServicesIn(stEnv);
  stEnv.pfnSetProgress(kProgressServicesStopped);
  if (FetchImage(stReq, stNames, stEnv) != 0) return -1;
  stEnv.pfnSetProgress(kProgressFetched);
  return WriteImage(stProfile.astPart[pstKind->iSlot].pszDevName, stNames.szImage, stProfile, stEnv);
}

}  // namespace upd

int UPDATE_LoadSingleImage(const UPDATE_PARA_S* pstPara) {
  if constexpr (upd::kSignatureRequired) {
    // A raw image carries no signature: refused before anything is fetched
    // or erased, like an unsigned package.
    upd::LogSignatureRefusal("a single raw image (debug installation) carries no signature");
    UPDATE_SetFailed(upd::kResultCheckFailed);
    return upd::kResultCheckFailed;
  }
  const DEVICE_PROFILE_S* pstProfile = upd::Profile();
  if (pstProfile == nullptr) {
    UPD_LOG_ECHO(kMod, "not support this type, please check you param!");
    return -1;
  }
  return upd::LoadSingleImageWith(upd::DebugRequestOf(pstPara), *pstProfile, upd::DeviceDebugEnv());
}

int64_t UPDATE_GetFileSize(const char* pszPath) {
  // Opened, not only looked up, so an unreadable file counts as absent; a
  // FIFO or device must not block the open.
  const int iFd = open(pszPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (iFd < 0) return -1;
  struct stat stInfo {};
  const bool bFile = fstat(iFd, &stInfo) == 0 && S_ISREG(stInfo.st_mode);
  close(iFd);
  return bFile ? static_cast<int64_t>(stInfo.st_size) : -1;
}
