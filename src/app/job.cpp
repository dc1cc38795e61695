// SPDX-License-Identifier: Apache-2.0
// The update job. The main thread checks the request, starts the worker and
// watches the job state; the worker fetches, checks and installs the package.
//
// Ownership: the worker runs on its own copy of the request, so the entry's
// request stays the main thread's (RebootFlag is changed there only). The main
// thread waits for the worker's completion mark before its ending, so the
// report, the reboot and the release of the request and the log come after the
// worker's last steps. After a stall (-5) the worker may never end: then the
// main thread does not wait, and leaves the log open for the worker.

#include "app/job.h"

#include <cstring>
#include <memory>
#include <new>

#include "app/debug_install.h"
#include "app/ending.h"
#include "app/install.h"
#include "app/selfcopy.h"
#include "bootenv/bootenv.h"
#include "build_config.h"
#include "fetch/transfer.h"
#include "job/job_state.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/result.h"
#include "package/signature.h"
#include "package/version.h"
#include "platform/log.h"
#if UPDATE_SLOTS_AB
#include "app/slot_install.h"
#endif

namespace {

constexpr const char* kMod = "update";
constexpr bool kSlotBuild = UPDATE_SLOTS_AB != 0;

bool NeedsServicesStopped(uint16_t usTransType) { return upd::TransferOf(usTransType).bStopsServices; }

// The worker's data for the life of the job.
struct WORKER_DATA_S {
  char szHeadInfo[upd::kTransferHeadSize] = {};
  std::unique_ptr<char[]> pszCompatList;
  char szRemoteName[upd::kPackageNameSize] = {};
  char szLocalPath[upd::kPackageNameSize] = {};
  PACKAGE_TABLE_S stTable;
  uint32_t ulCrcNum = 0;
  // From the signature check's pass (builds that verify signatures).
  bool bFileCrcKnown = false;
  uint32_t ulFileCrc = 0;
  uint64_t ullSignedSize = 0;
};

// The signature check right after the fetch, before anything reads the
// table or acts on the package: 0, or -4 with the temporary files removed.
// The package checksum is computed in the same pass for the later checks.
int CheckFetchedSignature(WORKER_DATA_S* pstData) {
  if constexpr (upd::kSignatureOn) {
    if (upd::CheckSignature(pstData->szLocalPath, &pstData->bFileCrcKnown, &pstData->ulFileCrc,
                            &pstData->ullSignedSize) != 0) {
      UPDATE_CleanTmpFiles();
      return upd::kResultCheckFailed;
    }
  }
  return 0;
}

// The package checksum check of a check-only job.
int CheckPackageCrc(const WORKER_DATA_S& stData) {
  if (stData.bFileCrcKnown) return upd::CompareFileCrc(stData.ulCrcNum, stData.ulFileCrc);
  return UPDATE_CheckFileCrc(stData.ulCrcNum, stData.szLocalPath);
}

// Asks for the boot-loader confirmation: 0 to go on, -1 when refused.
int ConfirmBootLoader() {
  UPD_LOG_ECHO_NONL(kMod, "warning: it will be a risk to update u-boot!");
  if (UPDATE_ConfirmUboot() != 0) {
    UPD_LOG_ECHO(kMod, "\r\nuser quit updating u-boot.bin!");
    return -1;
  }
  return 0;
}

// Re-seals the boot environment when the boot loader changes and the
// decision asks for it: 0, or -1 after a failed re-sealing.
int ResealBootEnv() {
  if (CheckEnvUpdate() != 1) {
    UPD_LOG_ECHO(kMod, "\nno need to update envcrc bakenvcrc. ");
    return 0;
  }
  int iRet = UpdateEnvCrc();
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "\nfailed to update back env iRet %d.", iRet);
    return -1;
  }
  UPD_LOG_ECHO(kMod, "\nsuccess to update envcrc bakenvcrc. ");
  return 0;
}

// Fetch, table, confirmation, validity and boot environment: 0, or the
// failure code (already logged).
int FetchAndCheck(const UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData) {
  pstData->pszCompatList.reset(new (std::nothrow) char[upd::kTransferCompatSize]());
  if (!pstData->pszCompatList) {
    UPD_LOG_ECHO(kMod, "compare version failed.");
    return -1;
  }
  UPDATE_GetPackageName(pstPara, pstData->szRemoteName, pstData->szLocalPath);
  if (upd::AdoptLocalPackage(pstPara->TransType, pstData->szRemoteName, pstData->szLocalPath) != 0) {
    UPD_LOG_ECHO(kMod, "compare version failed.");
    return -1;
  }
  int iRet =
      UPDATE_GetVersion(pstPara->TransType, pstPara->szRemote, pstPara->szUser, pstPara->szPassword,
                        pstData->szRemoteName, pstPara->szCloudUrl, pstData->szHeadInfo, pstData->pszCompatList.get());
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "compare version failed.");
    return iRet;
  }
  if (iRet = CheckFetchedSignature(pstData); iRet != 0) return iRet;
  if (UPDATE_GetFileStruct(pstData->szLocalPath, &pstData->stTable) != 0) {
    UPD_LOG_ECHO(kMod, "update failed! please try again!");
    return -1;
  }
  const bool bBootLoader = (pstPara->UpdateType & upd::kMaskUboot) != 0;
  if (bBootLoader && !(pstPara->UpdateType & upd::kMaskUpdate) && ConfirmBootLoader() != 0) return -1;
  iRet = UPDATE_CheckUpdateValid(pstPara->ForceFlag, pstData->szHeadInfo, pstData->pszCompatList.get(),
                                 &pstData->ulCrcNum);
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "check update valid failed.");
    return iRet;
  }
  if (bBootLoader && kSlotBuild) {
    // A slot board's environment is the boot loader's own redundant format.
    UPD_LOG_ECHO(kMod, "slot build: the boot environment is not re-sealed.");
  } else if (bBootLoader && ResealBootEnv() != 0) {
    return -1;
  }
  pstData->pszCompatList.reset();
  return 0;
}

// Installs the package and finishes the job: 0, or the failure code.
int InstallAndFinish(UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData) {
  UPDATE_StopServices();  // does nothing when the transfer already stopped them
  UPDATE_INSTALL_S stInstall{};
  stInstall.pstPara = pstPara;
  stInstall.pszBinFile = pstData->szLocalPath;
  stInstall.pstFileStruct = &pstData->stTable;
  stInstall.ulCrcNum = pstData->ulCrcNum;
  stInstall.bFileCrcKnown = pstData->bFileCrcKnown;
  stInstall.ulFileCrc = pstData->ulFileCrc;
  stInstall.bSignatureChecked = upd::kSignatureOn;
  stInstall.ullSignedSize = pstData->ullSignedSize;
  int iRet = UPDATE_InstallPackage(&stInstall);
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "update failed! please try again!, ulRet=%d", iRet);
    return iRet;
  }
  UPDATE_SetProgress(99);
  UPDATE_SetProgress(100);  // the main thread's watch ends here
  if (upd::IsCompleteRequest(pstPara->UpdateType)) upd::WriteUpdateRecord(pstData->szHeadInfo);
  UPD_LOG_ECHO(kMod, "done!");
  pstData->stTable = PACKAGE_TABLE_S{};
  UPDATE_RemoveTmpPackage();
  return 0;
}

// The worker's steps. A failure is signalled here, once, with its code.
void RunWorker(UPDATE_PARA_S* pstPara) {
  UPD_LOG_ONLY(kMod, "UPDATE_LoadUpdate");
  if (NeedsServicesStopped(pstPara->TransType)) UPDATE_StopServices();
  WORKER_DATA_S stData;
  int iRet = FetchAndCheck(pstPara, &stData);
  if (iRet == 0 && pstPara->CheckFlag == 1) {
    if (CheckPackageCrc(stData) == 0) {
      UPDATE_SetJobState(0, 0, 1);
      return;
    }
    UPD_LOG_ECHO(kMod, "update check crc failed.");
    stData.stTable = PACKAGE_TABLE_S{};
    UPDATE_CleanTmpFiles();
    iRet = upd::kResultCheckFailed;
  } else if (iRet == 0) {
    iRet = InstallAndFinish(pstPara, &stData);
  }
  if (iRet != 0) UPDATE_SetFailed(iRet);
}

// Starts the worker on its own copy of the request: 0, or -1.
int StartJobWorker(const UPDATE_PARA_S* pstPara) {
  upd::ResetJobState();
  std::unique_ptr<UPDATE_PARA_S> pstCopy(new (std::nothrow) UPDATE_PARA_S(*pstPara));
  if (!pstCopy || UPDATE_StartWorker(UPDATE_LoadUpdate, pstCopy.get()) != 0) return -1;
  (void)pstCopy.release();  // the worker owns it now
  return 0;
}

// The ending after the watch (or a successful debug installation).
void EndJob(UPDATE_PARA_S* pstPara, int32_t lResult) {
  if (lResult != 0 && pstPara->CheckFlag == 1) {
    UPD_LOG_ECHO(kMod, "load or update failed!err:%d", lResult);
    pstPara->RebootFlag = 0;
    UPDATE_CleanTmpFiles();
  } else if (lResult != 0) {
    UPD_LOG_ECHO(kMod, "Update failed. System reboot soon...");
    UPDATE_Reboot();
  } else {
    UPDATE_ReportResult(pstPara);
    if (pstPara->RebootFlag == 1 && pstPara->CheckFlag == 0) {
      UPD_LOG_ECHO_NONL(kMod, "Update success. System reboot now...");
      UPDATE_Reboot();
    }
  }
}

// Debug mode: one raw image installed on this thread, without a worker.
// A failure reboots through the fixed command line whatever the flags say.
int RunDebugJob(UPDATE_PARA_S* pstPara) {
  int iRet = UPDATE_LoadSingleImage(pstPara);
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "load or update failed!");
    upd::CloseLog();
    UPDATE_CleanTmpFiles();
    upd::RunRebootCmd();
    return iRet;
  }
  EndJob(pstPara, 0);
  upd::CloseLog();
  return 0;
}

}  // namespace

void* UPDATE_LoadUpdate(void* pvPara) {
  {
    std::unique_ptr<UPDATE_PARA_S> pstPara(static_cast<UPDATE_PARA_S*>(pvPara));
    RunWorker(pstPara.get());
  }
  upd::MarkWorkerEnded();
  return nullptr;
}

int upd::RunJob(int argc, char** argv, UPDATE_PARA_S* pstPara) {
  if (UPDATE_RunFromMemory(argc, argv) != 0) {
    UPDATE_Reboot();
    return -1;
  }
  if (FUNC_CountPid(argv[0]) > 1) {
    UPD_PRINT(kMod, "Update is running, please wait.");
    return -1;
  }
  upd::OpenLog();
  UPDATE_LogRequest(argc, argv, pstPara);
  int iRet = UPDATE_CheckRemoteAddr(pstPara);
#if UPDATE_SLOTS_AB
  if (iRet == 0) iRet = upd::CheckSlotJob(pstPara);
#endif
  if (iRet != 0) {
    upd::CloseLog();
    return iRet;
  }
  if (pstPara->DebugFlag == 1) return RunDebugJob(pstPara);
  if (StartJobWorker(pstPara) != 0) {
    UPD_LOG_ECHO(kMod, "load or update failed!");
    upd::CloseLog();
    UPDATE_Reboot();
    return -1;
  }
  int32_t lResult = UPDATE_Watch();
  if (lResult != upd::kResultStalled) (void)upd::WaitWorkerEnded(0);
  EndJob(pstPara, lResult);
  if (lResult != upd::kResultStalled) upd::CloseLog();
  return lResult;
}
