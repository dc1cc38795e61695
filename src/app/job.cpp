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

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "app/debug_install.h"
#include "app/ending.h"
#include "app/install.h"
#include "app/selfcopy.h"
#include "bootenv/bootenv.h"
#include "build_config.h"
#include "fetch/http.h"
#include "fetch/transfer.h"
#include "job/job_state.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/result.h"
#include "package/signature.h"
#include "package/version.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"
#if UPDATE_SLOTS_AB
#include "app/slot_install.h"
#include "app/stream_install.h"
#include "fetch/stream.h"
#include "slots/slots.h"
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
  // The checks the download computed on the bytes it wrote (HTTP).
  std::unique_ptr<upd::DOWNLOAD_PASS_S> pstPass;
};

// The download's checks hold for the package only when it is the file the
// download wrote, as it ended: same name, device, inode and size.
std::unique_ptr<upd::DOWNLOAD_PASS_S> PassFor(const char* pszPackage) {
  std::unique_ptr<upd::DOWNLOAD_PASS_S> pstPass = upd::TakeDownloadPass();
  struct stat stSt {};
  if (!pstPass || pstPass->strPath != pszPackage || lstat(pszPackage, &stSt) != 0) return nullptr;
  if (stSt.st_dev != pstPass->ullDev || stSt.st_ino != pstPass->ullIno ||
      static_cast<uint64_t>(stSt.st_size) != pstPass->stPass.Size()) {
    return nullptr;
  }
  return pstPass;
}

// The signature check right after the fetch, before anything reads the
// table or acts on the package: 0, or -4 with the temporary files removed.
// The package checksum is computed in the same pass for the later checks.
int CheckFetchedSignature(WORKER_DATA_S* pstData) {
  if (pstData->pstPass) {
    pstData->bFileCrcKnown = true;
    pstData->ulFileCrc = pstData->pstPass->stPass.Crc();
  }
  if constexpr (upd::kSignatureOn) {
    const int iRet = pstData->pstPass ? upd::CheckSignaturePass(&pstData->pstPass->stPass, &pstData->ullSignedSize)
                                      : upd::CheckSignature(pstData->szLocalPath, &pstData->bFileCrcKnown,
                                                            &pstData->ulFileCrc, &pstData->ullSignedSize);
    pstData->pstPass.reset();
    if (iRet != 0) {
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

// The worker's areas and the package's names: 0, or -1 (already logged).
int PrepareFetch(const UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData) {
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
  return 0;
}

// After the head is read: the confirmation, validity and boot environment.
int CheckHead(const UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData) {
  const bool bBootLoader = (pstPara->UpdateType & upd::kMaskUboot) != 0;
  if (bBootLoader && !(pstPara->UpdateType & upd::kMaskUpdate) && ConfirmBootLoader() != 0) return -1;
  int iRet = UPDATE_CheckUpdateValid(pstPara->ForceFlag, pstData->szHeadInfo, pstData->pszCompatList.get(),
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

// Fetch (unless the package is in its file already), table, confirmation,
// validity and boot environment: 0, or the failure code (already logged).
int FetchAndCheck(const UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData, bool bFetched) {
  int iRet = 0;
  if (bFetched) {
    iRet = upd::ReadPackageHead(pstData->szLocalPath, pstData->szHeadInfo, pstData->pszCompatList.get());
  } else if (iRet = PrepareFetch(pstPara, pstData); iRet == 0) {
    iRet = UPDATE_GetVersion(pstPara->TransType, pstPara->szRemote, pstPara->szUser, pstPara->szPassword,
                             pstData->szRemoteName, pstPara->szCloudUrl, pstData->szHeadInfo,
                             pstData->pszCompatList.get());
    pstData->pstPass = PassFor(pstData->szLocalPath);
  } else {
    return iRet;
  }
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "compare version failed.");
    return iRet;
  }
  if (iRet = CheckFetchedSignature(pstData); iRet != 0) return iRet;
  if (UPDATE_GetFileStruct(pstData->szLocalPath, &pstData->stTable) != 0) {
    UPD_LOG_ECHO(kMod, "update failed! please try again!");
    return -1;
  }
  return CheckHead(pstPara, pstData);
}

int FinishJob(const UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData);

// The installation record of the job.
UPDATE_INSTALL_S MakeInstall(UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData) {
  UPDATE_INSTALL_S stInstall{};
  stInstall.pstPara = pstPara;
  stInstall.pszBinFile = pstData->szLocalPath;
  stInstall.pstFileStruct = &pstData->stTable;
  stInstall.ulCrcNum = pstData->ulCrcNum;
  stInstall.bFileCrcKnown = pstData->bFileCrcKnown;
  stInstall.ulFileCrc = pstData->ulFileCrc;
  stInstall.bSignatureChecked = upd::kSignatureOn;
  stInstall.ullSignedSize = pstData->ullSignedSize;
  return stInstall;
}

// Installs the package and finishes the job: 0, or the failure code.
int InstallAndFinish(UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData) {
  UPDATE_StopServices();  // does nothing when the transfer already stopped them
  UPDATE_INSTALL_S stInstall = MakeInstall(pstPara, pstData);
  int iRet = UPDATE_InstallPackage(&stInstall);
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "update failed! please try again!, ulRet=%d", iRet);
    return iRet;
  }
  return FinishJob(pstPara, pstData);
}

// After a successful installation.
int FinishJob(const UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData) {
  UPDATE_SetProgress(99);
  UPDATE_SetProgress(100);  // the main thread's watch ends here
  if (upd::IsCompleteRequest(pstPara->UpdateType)) upd::WriteUpdateRecord(pstData->szHeadInfo);
  UPD_LOG_ECHO(kMod, "done!");
  pstData->stTable = PACKAGE_TABLE_S{};
  UPDATE_RemoveTmpPackage();
  return 0;
}

#if UPDATE_SLOTS_AB
constexpr int kNotStreamed = 1;  // RunStreamedJob: the file job runs

// A slot build streams a package that a client fetches or the cloud
// download brings to the standard place, for an installation.
bool StreamsPackage(const UPDATE_PARA_S* pstPara) {
  if (pstPara->CheckFlag == 1 || !upd::CanStreamTransfer(pstPara->TransType)) return false;
  char szRemote[upd::kPackageNameSize];
  char szLocal[upd::kPackageNameSize];
  UPDATE_GetPackageName(pstPara, szRemote, szLocal);
  if (strcmp(szLocal, upd::path::kPackage) != 0) return false;
  // A package the download would take as it stands is that package.
  return upd::TransferOf(pstPara->TransType).pfnDownload == nullptr || !upd::HttpKeepsPackage(upd::path::kPackage);
}

// A transfer that failed: the messages of the fetch's caller after the front
// end's own.
int StreamFailed(int iRet) {
  UPD_LOG_ECHO(kMod, "Get remote bin file failed.");
  UPD_LOG_ECHO(kMod, "compare version failed.");
  return iRet;
}

// A package that is not streamed: what has arrived and the rest of the
// stream go into the package file, as a download would leave it. 0, or the
// transfer's failure code after the front end's messages.
int SpoolPackage(upd::PackageStream* pStream, const unsigned char* pucHead, size_t ulHead,
                 std::unique_ptr<upd::DOWNLOAD_PASS_S> pstPass, WORKER_DATA_S* pstData) {
  upd::FdGuard stFile(upd::CreateOwnFile(upd::path::kPackage, 0600, O_WRONLY));
  int iWrite = stFile.Valid() ? upd::WriteAll(stFile.Get(), pucHead, ulHead) : -1;
  upd::AlignedBuffer pucBuf = upd::AllocPageAligned(upd::kCopyChunk);
  while (iWrite == 0 && pucBuf) {
    const ssize_t lRead = pStream->Read(pucBuf.get(), upd::kCopyChunk);
    if (lRead <= 0) break;
    pstPass->stPass.Update(pucBuf.get(), static_cast<size_t>(lRead));
    iWrite = upd::WriteAll(stFile.Get(), pucBuf.get(), static_cast<size_t>(lRead));
  }
  struct stat stSt {};
  if (iWrite == 0 && fstat(stFile.Get(), &stSt) == 0) {
    pstPass->ullDev = stSt.st_dev;
    pstPass->ullIno = stSt.st_ino;
    pstData->pstPass = std::move(pstPass);
  }
  stFile.Reset();
  int iRet = pStream->Finish();
  if (iRet == 0 && (iWrite != 0 || !pucBuf)) {
    UPD_LOG_ECHO(kMod, "write %s failed", upd::path::kPackage);
    iRet = -1;
  }
  if (iRet != 0) {
    pstData->pstPass.reset();
    return StreamFailed(iRet);
  }
  return 0;
}

// The slot build's job on a streamed package: kNotStreamed when the file job
// is to run (*pbFetched: with the package already in its file), else the
// job's result.
int RunStreamedJob(UPDATE_PARA_S* pstPara, WORKER_DATA_S* pstData, bool* pbFetched) {
  if (!StreamsPackage(pstPara)) return kNotStreamed;
  if (PrepareFetch(pstPara, pstData) != 0) return -1;
  *pbFetched = true;
  upd::PackageStream stStream;
  const upd::TRANSFER_ARGS_S stArgs = {pstPara->szRemote, pstPara->szUser, pstPara->szPassword, pstData->szRemoteName,
                                       upd::path::kPackage};
  if (stStream.Start(pstPara->TransType, stArgs, pstPara->szCloudUrl) != 0) {
    UPD_LOG_ECHO(kMod, "compare version failed.");
    return -1;
  }
  auto pstPass = std::make_unique<upd::DOWNLOAD_PASS_S>();
  pstPass->strPath = upd::path::kPackage;
  unsigned char aucHead[upd::kHeadAreaSize];
  const ssize_t lHead = stStream.ReadFull(aucHead, sizeof(aucHead));
  if (lHead > 0) pstPass->stPass.Update(aucHead, static_cast<size_t>(lHead));
  std::string strWhy = "it ends within its head area";
  upd::STREAM_PLAN_S stPlan;
  const bool bStream = lHead == static_cast<ssize_t>(sizeof(aucHead)) && pstPass->stPass.Ok() &&
                       upd::TableFromHead(aucHead, &pstData->stTable, &strWhy) &&
                       upd::PlanStreamInstall(pstPara, pstData->stTable, &stPlan, &strWhy);
  if (!bStream) {
    pstData->stTable = PACKAGE_TABLE_S{};
    // A transfer that failed is reported as such, not as a package.
    if (lHead < static_cast<ssize_t>(sizeof(aucHead))) {
      if (const int iRet = stStream.Finish(); iRet != 0) return StreamFailed(iRet);
    } else {
      UPD_LOG_ECHO(kMod, "slot build: the package cannot be streamed (%s); it is downloaded first.", strWhy.c_str());
    }
    const int iRet =
        SpoolPackage(&stStream, aucHead, lHead > 0 ? static_cast<size_t>(lHead) : 0, std::move(pstPass), pstData);
    return iRet == 0 ? kNotStreamed : iRet;
  }
  UPD_LOG_ECHO(kMod, "slot build: streaming the package into slot %s while it downloads.",
               upd::SlotName(1 - upd::BootedSlot()));
  UPD_LOG_ECHO(kMod, "sub image count %lu", static_cast<unsigned long>(pstData->stTable.ulSubImageCount));
  memcpy(pstData->szHeadInfo, aucHead, upd::kTransferHeadSize);
  memcpy(pstData->pszCompatList.get(), aucHead + upd::kTransferHeadSize, upd::kTransferCompatSize);
  UPD_LOG_ONLY(kMod, "read head:%.*s, compatlist: %.*s", static_cast<int>(upd::kTransferHeadSize), pstData->szHeadInfo,
               static_cast<int>(upd::kTransferCompatSize), pstData->pszCompatList.get());
  if (int iRet = CheckHead(pstPara, pstData); iRet != 0) return iRet;
  UPDATE_StopServices();  // does nothing when the transfer already stopped them
  UPDATE_INSTALL_S stInstall = MakeInstall(pstPara, pstData);
  int iRet = upd::InstallFromStream(&stInstall, &stPlan, &stStream, &pstPass->stPass, sizeof(aucHead));
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "update failed! please try again!, ulRet=%d", iRet);
    return iRet;
  }
  return FinishJob(pstPara, pstData);
}
#endif

// The worker's steps. A failure is signalled here, once, with its code.
void RunWorker(UPDATE_PARA_S* pstPara) {
  UPD_LOG_ONLY(kMod, "UPDATE_LoadUpdate");
  if (NeedsServicesStopped(pstPara->TransType)) UPDATE_StopServices();
  WORKER_DATA_S stData;
  bool bFetched = false;
#if UPDATE_SLOTS_AB
  if (int iStreamed = RunStreamedJob(pstPara, &stData, &bFetched); iStreamed != kNotStreamed) {
    if (iStreamed != 0) UPDATE_SetFailed(iStreamed);
    return;
  }
#endif
  int iRet = FetchAndCheck(pstPara, &stData, bFetched);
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
