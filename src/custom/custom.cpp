// SPDX-License-Identifier: Apache-2.0
// Unpacking the customization archive and storing its pieces: the
// configuration info through loadtools, the boot logo and the packed web
// resources through flash_tool. The manufacturing info lives in manuinfo.cpp.
#include "custom/custom.h"

#include <unistd.h>

#include "custom/cmdtext.h"
#include "custom/manuinfo.h"
#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"

namespace {

constexpr const char* kMod = "update";
constexpr mode_t kOemDirMode = 0700;  // the unpacked pieces, for root only
constexpr mode_t kPieceMode = 0600;

// Pieces of the archive's "oem" directory.
constexpr const char* kManuInfoName = "manuinfo.txt";
constexpr const char* kManuInfoTmpName = "manuinfoTmp.txt";  // the adapted copy that is loaded
constexpr const char* kCfgInfoName = "cfginfo.txt";
constexpr const char* kLogoName = "bootlogo_non.gz";
constexpr const char* kResName = "res.zip";
constexpr const char* kResArchive = "res_compress.tar.gz";

bool FileExists(const char* pszPath) { return access(pszPath, F_OK) == 0; }

// "<dir>/<name>" of a piece; false when the path cannot be used in a command.
bool PiecePath(char (&szPath)[upd::custom::kCmdSize], const char* pszDir, const char* pszName) {
  return upd::custom::FormatCmd(szPath, "%s/%s", pszDir, pszName) && upd::custom::IsPlainPath(szPath);
}

// Logs the command (log only), runs it and returns its status.
int LogAndRun(const char* pszCmd) {
  UPD_LOG_ONLY(kMod, "%s", pszCmd);
  return UPDATE_RunShell(pszCmd);
}

}  // namespace

const upd::CUSTOM_PATHS_S& upd::DefaultCustomPaths() {
  static constexpr CUSTOM_PATHS_S kPaths = {path::kTmpDir, path::kOemDir, path::kProcEnv};
  return kPaths;
}

int UPDATE_LoadCustom(const char* pszZipFile) { return UPDATE_LoadCustomWith(pszZipFile, upd::DefaultCustomPaths()); }

int UPDATE_LoadCustomWith(const char* pszZipFile, const upd::CUSTOM_PATHS_S& stPaths) {
  using upd::custom::IsPlainPath;
  char szCmd[upd::custom::kCmdSize];
  // The archive holds an "oem" directory, so unpacking into the temporary
  // directory fills the oem directory; -o keeps unzip from asking on the
  // terminal when an earlier pass left files behind.
  if (!IsPlainPath(pszZipFile) || !IsPlainPath(stPaths.pszTmpDir) || !IsPlainPath(stPaths.pszOemDir) ||
      !upd::custom::FormatCmd(szCmd, "mkdir -p %s && unzip -o -q %s -d %s", stPaths.pszOemDir, pszZipFile,
                              stPaths.pszTmpDir)) {
    UPD_LOG_ONLY(kMod, "tar file %s failed.", pszZipFile != nullptr ? pszZipFile : "");
    return -1;
  }
  // The oem directory is made anew by us (0700), so what unzip writes there
  // and the pieces then loaded from it can come from the archive only.
  if (upd::CreateOwnDir(stPaths.pszOemDir, kOemDirMode) != 0) {
    UPD_LOG_ONLY(kMod, "tar file %s failed.", pszZipFile);
    return -1;
  }
  int iRet = UPDATE_RunShell(szCmd);
  if (iRet != 0) {
    UPD_LOG_ONLY(kMod, "tar file %s failed.", pszZipFile);
    return iRet;
  }

  // Each piece is optional and runs whatever became of the ones before.
  char szManu[upd::custom::kCmdSize];
  char szManuTmp[upd::custom::kCmdSize];
  char szCfg[upd::custom::kCmdSize];
  const bool bManuOk =
      PiecePath(szManu, stPaths.pszOemDir, kManuInfoName) && PiecePath(szManuTmp, stPaths.pszOemDir, kManuInfoTmpName);
  if (!bManuOk || UPDATE_LoadManuInfoWith(szManu, szManuTmp, stPaths.pszEnvFile) != 0) {
    UPD_LOG_ONLY(kMod, "UPDATE_LoadManuInfo failed.");
  }
  if (!PiecePath(szCfg, stPaths.pszOemDir, kCfgInfoName) || UPDATE_LoadCfgInfo(szCfg) != 0) {
    UPD_LOG_ONLY(kMod, "UPDATE_LoadCfgInfo failed.");
  }
  if (UPDATE_LoadLogoFileWith(kLogoName, stPaths) != 0) {
    UPD_LOG_ONLY(kMod, "UPDATE_LoadLogoFile %s failed.", kLogoName);
  }
  // The resource step reports with the logo step's text.
  if (UPDATE_LoadResFileWith(kResName, stPaths) != 0) {
    UPD_LOG_ONLY(kMod, "UPDATE_LoadLogoFile %s failed.", kResName);
  }
  return 0;
}

int UPDATE_LoadCfgInfo(const char* pszCfgFile) {
  if (pszCfgFile == nullptr || !FileExists(pszCfgFile)) return 0;
  char szCmd[upd::custom::kCmdSize];
  if (!upd::custom::IsPlainPath(pszCfgFile) || !upd::custom::FormatCmd(szCmd, "loadtools %s CfgInfo", pszCfgFile)) {
    return -1;
  }
  return LogAndRun(szCmd);
}

int UPDATE_LoadLogoFile(const char* pszName) { return UPDATE_LoadLogoFileWith(pszName, upd::DefaultCustomPaths()); }

int UPDATE_LoadLogoFileWith(const char* pszName, const upd::CUSTOM_PATHS_S& stPaths) {
  char szPath[upd::custom::kCmdSize];
  if (!upd::custom::FormatCmd(szPath, "%s/%s", stPaths.pszOemDir, pszName) || !FileExists(szPath)) return 0;
  char szTarget[upd::custom::kCmdSize];
  char szCmd[upd::custom::kCmdSize];
  if (!upd::custom::IsPlainPath(szPath) || !upd::custom::IsPlainPath(stPaths.pszTmpDir) ||
      !upd::custom::FormatCmd(szTarget, "%s/%s", stPaths.pszTmpDir, pszName)) {
    return -1;
  }
  // Moved by rename, which replaces a file or link standing at the name in
  // one step (a directory there is removed first): the name then holds our
  // file, which no other user can replace before flash_tool reads it. A
  // failed move shows as a missing file to flash_tool, which reports it.
  (void)upd::MoveToName(szPath, szTarget);
  if (!upd::custom::FormatCmd(szCmd, "flash_tool w %s", szTarget)) return -1;
  return LogAndRun(szCmd);
}

int UPDATE_LoadResFile(const char* pszName) { return UPDATE_LoadResFileWith(pszName, upd::DefaultCustomPaths()); }

int UPDATE_LoadResFileWith(const char* pszName, const upd::CUSTOM_PATHS_S& stPaths) {
  char szPath[upd::custom::kCmdSize];
  if (!upd::custom::FormatCmd(szPath, "%s/%s", stPaths.pszOemDir, pszName) || !FileExists(szPath)) return 0;
  char szCmd[upd::custom::kCmdSize];
  // Packed from inside the oem directory so the archive member is the bare name.
  if (!upd::custom::IsPlainPath(szPath) || !upd::custom::IsPlainPath(stPaths.pszTmpDir) ||
      !upd::custom::FormatCmd(szCmd, "cd %s;tar zcvf %s/%s %s;cd -", stPaths.pszOemDir, stPaths.pszTmpDir, kResArchive,
                              pszName)) {
    return -1;
  }
  // tar writes into the name: it is made a new file of our own first.
  char szArchive[upd::custom::kCmdSize];
  if (!upd::custom::FormatCmd(szArchive, "%s/%s", stPaths.pszTmpDir, kResArchive)) return -1;
  upd::FdGuard stArchive(upd::CreateOwnFile(szArchive, kPieceMode));
  if (!stArchive.Valid()) return -1;
  stArchive.Reset();
  (void)UPDATE_RunShell(szCmd);
  if (!upd::custom::FormatCmd(szCmd, "flash_tool w %s", szArchive)) return -1;
  return LogAndRun(szCmd);
}
