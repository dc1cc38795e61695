// SPDX-License-Identifier: Apache-2.0
// Self-replacement by the package's update tool: extract the tool, encode the
// rest of the request, make sure the package lies in RAM and stays there
// through a hard link, publish 20, and run the tool until it ends.
#include "flash/selfreplace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "flash/install_context.h"
#include "job/handover_tools.h"
#include "job/job_state.h"
#include "package/package.h"
#include "package/result.h"
#include "package/signature.h"
#include "platform/exec.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"
#include "platform/sysctl.h"
#include "platform/text.h"

namespace {

using namespace upd;

constexpr const char* kMod = "update";
constexpr const char* kModComm = "update_comm";
constexpr const char* kPackageFile = "Program.bin";
constexpr uint32_t kProgressHandOver = 20;
constexpr mode_t kPackageMode = 0600;  // read by root only

constexpr SELFREPLACE_PATHS_S kShippedPaths = {path::kBusybox, path::kPackage, path::kTmpDir, path::kProgress};

// Copies the package into RAM, into a new file of the tool's own (whatever
// stood at the name is removed, never written through): 0, or 1 as a failed
// "cp -f" gives.
int CopyPackage(const char* pszFrom, const char* pszTo) {
  if (CopyToOwnFile(pszFrom, pszTo, kPackageMode) == 0) return 0;
  const std::string strCmd = std::string(path::kCp) + " -f " + pszFrom + " " + pszTo;
  UPD_LOG_ONLY(kMod, "relocate cmd %s failed.", strCmd.c_str());
  return 1;
}

// 1 when the package must be copied to pszRamPackage first: it is not that
// file (which is not examined) and lies outside RAM.
int NeedRelocateTo(const char* pszPath, const char* pszRamPackage) {
  if (strcmp(pszPath, pszRamPackage) == 0) return 0;
  return UPDATE_IsRamFile(pszPath) == 1 ? 0 : 1;
}

// The directory the newer tool reads the package from: 0 with it in pszDir,
// or the failing step's result.
int PackageDir(const char* pszBinFile, const SELFREPLACE_PATHS_S* pstPaths, char* pszDir, size_t size) {
  if (NeedRelocateTo(pszBinFile, pstPaths->pszPackage) == 0) {
    return UPDATE_GetBinDir(pszBinFile, pszDir, size) == 0 ? 0 : -1;
  }
  UPD_LOG_ECHO(kMod, "update relocate %s -> %s", pszBinFile, pstPaths->pszPackage);
  if (int iRet = CopyPackage(pszBinFile, pstPaths->pszPackage); iRet != 0) return iRet;
  CopyField(pszDir, size, pstPaths->pszTmpDir);
  return 0;
}

// Fills the link record for the directory and makes the link unless the
// name is taken already: 0 or -1.
int KeepPackage(const char* pszDir, const char* pszImageName, UPDATE_LINK_S* pstLink) {
  CopyField(pstLink->szLinkName, (std::string(pszDir) + "/ln" + pszImageName).c_str());
  CopyField(pstLink->szBinName, (std::string(pszDir) + "/" + kPackageFile).c_str());
  struct stat stSt {};
  if (lstat(pstLink->szLinkName, &stSt) == 0) return 0;  // not ours: left alone
  if (UPDATE_LinkPackage(pstLink) != 0) return -1;
  pstLink->bLinked = true;
  return 0;
}

}  // namespace

int UPDATE_SelfReplaceWith(UPDATE_INSTALL_S* pstInstall, const PACKAGE_FILE_S* pstTool, UPDATE_LINK_S* pstLink,
                           const SELFREPLACE_PATHS_S* pstPaths) {
  const char* pszBinFile = pstInstall->pszBinFile;
  if constexpr (upd::kSignatureOn) {
    // The job checks the signature right after the fetch; a caller that did
    // not gets the check here, before the package's tool is extracted.
    if (!pstInstall->bSignatureChecked && upd::CheckSignature(pszBinFile) != 0) {
      UPDATE_CleanTmpFiles();
      return upd::kResultCheckFailed;
    }
  }
  if (int iRet = UPDATE_ReplaceUpdateWith(pstTool, pszBinFile, pstPaths->pszTool); iRet != 0) return iRet;

  char szUpdatePara[kUpdateParaSize] = {};
  UPDATE_EncodeImageType(pstInstall->ulMask & ~kMaskUpdate, false, szUpdatePara);
  UPDATE_EncodeOptions(pstInstall->pstPara->ForceFlag == 1 ? 1 : 0, 0, szUpdatePara);  // -w: no reboot
  UPD_LOG_ECHO(kMod, "after encode, szUpdatePara: %s", szUpdatePara);

  char szDir[kBinDirSize] = {};
  if (int iRet = PackageDir(pszBinFile, pstPaths, szDir, sizeof(szDir)); iRet != 0) return iRet;
  if (KeepPackage(szDir, pstInstall->pszImageName, pstLink) != 0) return -1;

  UPDATE_SetProgressWith(pstPaths->pszProgress, kProgressHandOver);
  return UPDATE_LaunchUpdateWith(pstPaths->pszTool, szDir, szUpdatePara);
}

int UPDATE_SelfReplace(UPDATE_INSTALL_S* pstInstall, const PACKAGE_FILE_S* pstTool, UPDATE_LINK_S* pstLink) {
  return UPDATE_SelfReplaceWith(pstInstall, pstTool, pstLink, &kShippedPaths);
}

int UPDATE_IsRamFile(const char* pszPath) {
  unsigned long ulType = 0;
  if (PLATFORM_GetFsType(pszPath, &ulType) != 0) {
    UPD_LOG_ECHO(kMod, "update check fs of file %s error %s.", pszPath, strerror(errno));
    return 0;
  }
  if (PLATFORM_IsRamFsType(ulType)) return 1;
  UPD_LOG_ECHO(kMod, "update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", pszPath, ulType, plat::kTmpfsMagic,
               plat::kRamfsMagic);
  return 0;
}

int UPDATE_NeedRelocate(const char* pszPath) { return NeedRelocateTo(pszPath, path::kPackage); }

int UPDATE_LinkPackage(const UPDATE_LINK_S* pstLink) {
  if (link(pstLink->szBinName, pstLink->szLinkName) != 0) {
    UPD_LOG_ECHO(kModComm, "failed to create hard link %s for %s, error %s", pstLink->szLinkName, pstLink->szBinName,
                 strerror(errno));
    return -1;
  }
  UPD_LOG_ONLY(kModComm, "create hard link %s success", pstLink->szLinkName);
  return 0;
}
