// SPDX-License-Identifier: Apache-2.0
// Hand-over pieces: szUpdatePara and its encoders, the tool's extraction, the
// package directory rule and the launch. The launch runs the tool without a
// shell, one argument per word, so nothing in the parameter text can change
// what is started.
#include "job/handover_tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"
#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

using namespace upd;

constexpr const char* kMod = "update";
constexpr const char* kPackageFile = "Program.bin";
constexpr mode_t kToolMode = 0700;  // run by root only

// The hand-over word of an exact image mask value, or nullptr.
const char* HandoverWord(uint32_t ulMask) {
  if (ulMask == kMaskAll) return kAllKeyword;
  const IMAGE_KIND_S* pstKind = FindImageKind(ulMask);
  return pstKind != nullptr ? pstKind->pszHandoverWord : nullptr;
}

// Splits the text at spaces into its non-empty words.
std::vector<std::string> SplitWords(const char* pszText) {
  std::vector<std::string> vWords;
  const char* p = pszText;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    const char* pszStart = p;
    while (*p != '\0' && *p != ' ') ++p;
    if (p != pszStart) vWords.emplace_back(pszStart, p);
  }
  return vWords;
}

}  // namespace

namespace upd {

bool AppendUpdatePara(char* pszUpdatePara, const char* pszPiece) {
  const size_t ulUsed = strnlen(pszUpdatePara, kUpdateParaSize - 1);
  const size_t ulLen = strlen(pszPiece);
  if (ulUsed + ulLen > kUpdateParaSize - 1) return false;
  memcpy(pszUpdatePara + ulUsed, pszPiece, ulLen);
  pszUpdatePara[ulUsed + ulLen] = '\0';
  return true;
}

void AppendUpdateParaWords(char* pszUpdatePara, const char* pszWords) {
  for (const std::string& strWord : SplitWords(pszWords)) {
    if (!AppendUpdatePara(pszUpdatePara, (strWord + " ").c_str())) return;
  }
}

}  // namespace upd

void UPDATE_EncodeImageType(uint32_t ulMask, bool bStrict, char* pszUpdatePara) {
  const char* pszWord = HandoverWord(ulMask);
  if (pszWord == nullptr && !bStrict) pszWord = kAllKeyword;
  if (pszWord != nullptr) (void)AppendUpdatePara(pszUpdatePara, (std::string(pszWord) + " ").c_str());
}

void UPDATE_EncodeOptions(uint16_t usForce, uint16_t usReboot, char* pszUpdatePara) {
  if (usForce == 1) (void)AppendUpdatePara(pszUpdatePara, " -f");
  (void)AppendUpdatePara(pszUpdatePara, usReboot == 1 ? " -r" : " -w");
}

namespace {

// Makes the program executable by its owner, by descriptor: the file must be
// the tool's own (another user could change it after the check), and a
// missing one shows in the start. False when it is there but not ours.
bool MakeRunnable(const char* pszProgram) {
  FdGuard stFd(open(pszProgram, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat stSt {};
  if (!stFd.Valid()) return errno == ENOENT;
  if (fstat(stFd.Get(), &stSt) != 0 || !IsOwnStat(stSt)) return false;
  (void)fchmod(stFd.Get(), (stSt.st_mode & 07777) | S_IXUSR);
  return true;
}

}  // namespace

int UPDATE_LaunchUpdateWith(const char* pszProgram, const char* pszDir, const char* pszUpdatePara) {
  if (!MakeRunnable(pszProgram)) {
    UPD_LOG_ECHO(kMod, "%s is not the tool's own file: not started", pszProgram);
    return -1;
  }

  std::vector<std::string> vArgs = {pszProgram, "update", "-local", pszDir};
  for (std::string& strWord : SplitWords(pszUpdatePara)) vArgs.push_back(std::move(strWord));
  vArgs.emplace_back("-loop");
  std::vector<char*> vArgv;
  std::string strCmd;
  for (std::string& strArg : vArgs) {
    vArgv.push_back(strArg.data());
    strCmd += (strCmd.empty() ? "" : " ") + strArg;
  }
  vArgv.push_back(nullptr);

  UPD_LOG_ONLY(kMod, "%s", strCmd.c_str());
  UPD_LOG_ECHO(kMod, "Launch update cmd (%s)", strCmd.c_str());
  int iRet = UPDATE_ExecArgv(vArgv.data());
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "Launch update cmd (%s) failed", strCmd.c_str());
    return iRet;
  }
  return 0;
}

int UPDATE_LaunchUpdate(const char* pszDir, const char* pszUpdatePara) {
  return UPDATE_LaunchUpdateWith(path::kBusybox, pszDir, pszUpdatePara);
}

int UPDATE_ReplaceUpdateWith(const PACKAGE_FILE_S* pstEntry, const char* pszBinFile, const char* pszTarget) {
  UPD_LOG_ONLY(kMod, "replace update ......");
  UPD_LOG_ONLY(kMod, "read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s",
               static_cast<int>(sizeof(pstEntry->FileName)), pstEntry->FileName, static_cast<int>(pstEntry->FileLength),
               static_cast<int>(pstEntry->FileOffset), pszBinFile);
  if (UnpackFileMode(pszBinFile, pstEntry->FileOffset, pstEntry->FileLength, pszTarget, kToolMode) != 0) {
    UPD_LOG_ONLY(kMod, "unpack update to %s failed.", pszTarget);
    return -1;
  }
  return 0;
}

int UPDATE_ReplaceUpdate(const PACKAGE_FILE_S* pstEntry, const char* pszBinFile) {
  return UPDATE_ReplaceUpdateWith(pstEntry, pszBinFile, path::kBusybox);
}

int UPDATE_GetBinDir(const char* pszPath, char* pszDir, size_t size) {
  if (size <= 1) return -1;
  // The directory of the very file named: the text before a trailing
  // "Program.bin" (cutting at an earlier one would name another file).
  const size_t ulPath = strlen(pszPath);
  const size_t ulName = strlen(kPackageFile);
  const char* pszFound =
      ulPath >= ulName && strcmp(pszPath + ulPath - ulName, kPackageFile) == 0 ? pszPath + ulPath - ulName : nullptr;
  if (pszFound == nullptr) {
    UPD_LOG_ECHO(kMod, "update invalid bin file %s (no %s).", pszPath, kPackageFile);
    return -1;
  }
  const size_t ulLen = static_cast<size_t>(pszFound - pszPath);
  if (ulLen >= size) {
    UPD_LOG_ECHO(kMod, "update invalid bin file %s (unexpected size %u, max %u).", pszPath,
                 static_cast<unsigned>(ulLen), static_cast<unsigned>(size - 1));
    return -1;
  }
  if (ulLen == 0) {
    CopyField(pszDir, size, ".");
  } else {
    memcpy(pszDir, pszPath, ulLen);
    pszDir[ulLen] = '\0';
  }
  return 0;
}
