// SPDX-License-Identifier: Apache-2.0
// Command-line hand-over: fetch the package, extract its update tool, run it
// with the request's words and pass its result on.
#include "app/handover.h"

#include <cstdint>

#include "fetch/transfer.h"
#include "flash/profile.h"
#include "job/handover_tools.h"
#include "job/job_state.h"
#include "package/package.h"
#include "package/result.h"
#include "package/signature.h"
#include "platform/log.h"

namespace {

constexpr const char* kMod = "update";

// The update tool's entry of the table: absent (FileLength 0) when missing.
const PACKAGE_FILE_S& ToolEntry(const PACKAGE_TABLE_S& stTable) {
  return upd::GetSubImage(stTable, upd::UpdateToolPos());
}

// Extracts the tool and starts it on the package's directory.
int HandOver(const UPDATE_PARA_S* pstPara, const char* pszWords, const char* pszLocalPath,
             const PACKAGE_TABLE_S& stTable, uint64_t ullSignedSize) {
  const PACKAGE_FILE_S& stTool = ToolEntry(stTable);
  // The range check is for a present tool only; a zero length skips it and is turned away by the
  // next test. Both come before extraction, so a refused entry is never unpacked or started.
  if (stTool.FileLength != 0 && !upd::EntryWithinSigned(stTool, ullSignedSize, upd::UpdateToolPos(), pszLocalPath)) {
    UPD_LOG_ECHO(kMod, "RelocateUpdate failed.");
    UPDATE_SetFailed(-1);
    return -1;
  }
  if (stTool.FileLength == 0) {
    UPD_LOG_ECHO(kMod, "RelocateUpdate failed.");
    UPDATE_SetFailed(0);
    return -1;
  }
  int iRet = UPDATE_ReplaceUpdate(&stTool, pszLocalPath);
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "RelocateUpdate failed.");
    UPDATE_SetFailed(iRet);
    return iRet;
  }
  char szDir[upd::kBinDirSize] = {};
  iRet = UPDATE_GetBinDir(pszLocalPath, szDir, sizeof(szDir));
  if (iRet != 0) return iRet;
  // Zero-filled because the encoder appends: its first piece needs an empty string to start from.
  char szUpdatePara[upd::kUpdateParaSize] = {};
  UPDATE_EncodeUpdatePara(pstPara, pszWords, szUpdatePara);
  return UPDATE_LaunchUpdate(szDir, szUpdatePara);
}

}  // namespace

// The order is image keyword, flags, then words: ForceFlag 1 with RebootFlag 0 puts "-f -w "
// between the keyword and the words. A ForceFlag other than 1 adds nothing.
void UPDATE_EncodeUpdatePara(const UPDATE_PARA_S* pstPara, const char* pszWords, char* pszUpdatePara) {
  UPDATE_EncodeImageType(pstPara->UpdateType & ~upd::kMaskUpdate, true, pszUpdatePara);
  if (pstPara->ForceFlag == 1) (void)upd::AppendUpdatePara(pszUpdatePara, "-f ");
  if (pstPara->RebootFlag == 0) (void)upd::AppendUpdatePara(pszUpdatePara, "-w ");
  upd::AppendUpdateParaWords(pszUpdatePara, pszWords);
}

// update_main comes here when UPDATE_ParseArgs returns non-zero, with the words collected by then.
// Each stage needs the one before it, and the first failure ends the run with its code.
int RelocateUpdate(UPDATE_PARA_S* pstPara, const char* pszWords) {
  int iRet = UPDATE_CheckRemoteAddr(pstPara);
  if (iRet != 0) return iRet;
  char szRemoteName[upd::kPackageNameSize] = {};
  char szLocalPath[upd::kPackageNameSize] = {};
  UPDATE_GetPackageName(pstPara, szRemoteName, szLocalPath);
  if (upd::AdoptLocalPackage(pstPara->TransType, szRemoteName, szLocalPath) != 0) {
    UPD_LOG_ECHO(kMod, "Get File failed.");
    UPDATE_SetFailed(-1);
    return -1;
  }
  // The transfer is given the remote name only, while the steps below open szLocalPath; both names
  // must therefore come from the same UPDATE_GetPackageName call.
  iRet = UPDATE_GetRemoteBinFile(pstPara->TransType, pstPara->szRemote, pstPara->szUser, pstPara->szPassword,
                                 szRemoteName, pstPara->szCloudUrl);
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "Get File failed.");
    UPDATE_SetFailed(iRet);
    return iRet;
  }
  // Stays 0 when signatures are compiled out, and HandOver then receives that 0.
  uint64_t ullSignedSize = 0;
  if constexpr (upd::kSignatureOn) {
    // Nothing of the package is read or run before its signature holds.
    if (upd::CheckSignature(szLocalPath, nullptr, nullptr, &ullSignedSize) != 0) {
      UPDATE_CleanTmpFiles();
      UPDATE_SetFailed(upd::kResultCheckFailed);
      return upd::kResultCheckFailed;
    }
  }
  PACKAGE_TABLE_S stTable;  // released on every way out
  if (UPDATE_GetFileStruct(szLocalPath, &stTable) != 0) {
    UPD_LOG_ECHO(kMod, "update failed! please try again!");
    UPDATE_SetFailed(-1);
    return -1;
  }
  return HandOver(pstPara, pszWords, szLocalPath, stTable, ullSignedSize);
}
