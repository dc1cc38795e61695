// SPDX-License-Identifier: Apache-2.0
// The transfer front end. TFTP and FTP go through the device's clients, run
// without a shell so every operand (package name, password) reaches the client
// as one argument whatever it contains; their standard error is appended to
// the update log. The password never reaches the log: the logged command
// shows the fixed mask instead.
#include "fetch/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <iterator>
#include <thread>

#include "fetch/http.h"
#include "job/request.h"
#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

using upd::TRANSFER_S;

constexpr const char* kMod = "update";
constexpr mode_t kClientFileMode = 0600;  // read back by the tool only

void SetWords(upd::TRANSFER_CMD_S* pstCmd, std::initializer_list<const char*> words, int iPasswordWord) {
  int i = 0;
  for (const char* pszWord : words) pstCmd->apszArgv[i++] = pszWord;
  pstCmd->apszArgv[i] = nullptr;
  pstCmd->iCount = i;
  pstCmd->iPasswordWord = iPasswordWord;
}

// Reads until the buffer is full or the file ends: bytes read, or -1.
ssize_t ReadUpTo(int iFd, char* pBuf, size_t size) {
  size_t ulGot = 0;
  while (ulGot < size) {
    ssize_t lRet = upd::ReadRetry(iFd, pBuf + ulGot, size - ulGot);
    if (lRet < 0) return -1;
    if (lRet == 0) break;
    ulGot += static_cast<size_t>(lRet);
  }
  return static_cast<ssize_t>(ulGot);
}

void ApplyRemote(UPDATE_PARA_S* pstPara, const char* pszValue) { upd::CopyField(pstPara->szRemote, pszValue); }

// A local directory is read in place; the device reboots afterwards unless a
// later "-wait" says otherwise.
void ApplyLocalDir(UPDATE_PARA_S* pstPara, const char* pszValue) {
  pstPara->RebootFlag = 1;
  pstPara->PathFlag = 1;
  upd::CopyField(pstPara->szPath, pszValue);
}

void ApplyCloudUrl(UPDATE_PARA_S* pstPara, const char* pszValue) { upd::CopyField(pstPara->szCloudUrl, pszValue); }

// The transfer types. A new client is a row, its builder, its program in
// platform/paths.h and its line of the usage text.
constexpr TRANSFER_S kTransfers[] = {
    {.usType = upd::kTransTftp,
     .pszWord = "-tftp",
     .pfnApply = ApplyRemote,
     .iMinWords = 4,
     .iMaxWords = 10,
     .pszProgram = upd::path::kTftp,
     .pfnBuild = upd::BuildTftpCmd,
     .bNeedsRemote = true,
     .bLandsInTmp = true,
     .bStopsServices = true,
     .bDebug = true},
    {.usType = upd::kTransFtp,
     .pszWord = "-ftp",
     .pfnApply = ApplyRemote,
     .iMinWords = 4,
     .iMaxWords = 14,
     .pszProgram = upd::path::kFtpGet,
     .pfnBuild = upd::BuildFtpCmd,
     .bNeedsRemote = true,
     .bLandsInTmp = true,
     .bStopsServices = true,
     .bDebug = true,
     .bPassword = true},
    {.usType = upd::kTransReserved},
    {.usType = upd::kTransLocal, .pszWord = "-local", .pfnApply = ApplyLocalDir, .iMinWords = 3, .iMaxWords = INT_MAX},
    // Reserved: no option produces it; handled exactly like TFTP.
    {.usType = upd::kTransTftpAlt,
     .pszProgram = upd::path::kTftp,
     .pfnBuild = upd::BuildTftpCmd,
     .bNeedsRemote = true,
     .bLandsInTmp = true,
     .bStopsServices = true,
     .bDebug = true},
    {.usType = upd::kTransCloud,
     .pszWord = "-mycloud",
     .pfnApply = ApplyCloudUrl,
     .iMinWords = 4,
     .iMaxWords = 10,
     .pfnDownload = UPDATE_HttpLoadFile,
     .pszBareName = upd::path::kPackage},
};

// Any other type: nothing is fetched, and the address is checked.
constexpr TRANSFER_S kOtherTransfer = {.usType = UINT16_MAX, .bNeedsRemote = true};

// The client program stands for the client here: an AddressSanitizer build
// cannot compare the address of an external function with nullptr at compile
// time. TransferTypes.EveryClientHasItsBuilder checks the builders.
constexpr bool RowsHoldTogether() {
  for (size_t i = 0; i < std::size(kTransfers); ++i) {
    const TRANSFER_S& stRow = kTransfers[i];
    for (size_t j = i + 1; j < std::size(kTransfers); ++j) {
      if (kTransfers[j].usType == stRow.usType) return false;
    }
    // A client writes the front end's "/tmp/Program.bin", which is then read.
    const bool bClient = stRow.pszProgram != nullptr;
    if (bClient && !stRow.bLandsInTmp) return false;
    if (stRow.bDebug && !bClient) return false;
    if ((stRow.pszWord != nullptr) != (stRow.pfnApply != nullptr)) return false;
  }
  return true;
}
static_assert(RowsHoldTogether(), "one row per type; a client lands in /tmp; an option has its effect");

}  // namespace

namespace upd {

void BuildTftpCmd(const char* pszProgram, const TRANSFER_ARGS_S& stArgs, TRANSFER_CMD_S* pstCmd) {
  SetWords(pstCmd, {pszProgram, "-g", "-r", stArgs.pszName, "-l", stArgs.pszLocal, stArgs.pszRemote, "-b", "8192"}, -1);
}

void BuildFtpCmd(const char* pszProgram, const TRANSFER_ARGS_S& stArgs, TRANSFER_CMD_S* pstCmd) {
  SetWords(
      pstCmd,
      {pszProgram, "-u", stArgs.pszUser, "-p", stArgs.pszPassword, stArgs.pszRemote, stArgs.pszLocal, stArgs.pszName},
      4);
}

std::span<const TRANSFER_S> Transfers() { return kTransfers; }

const TRANSFER_S& TransferOf(uint16_t usType) {
  for (const TRANSFER_S& stRow : kTransfers) {
    if (stRow.usType == usType) return stRow;
  }
  return kOtherTransfer;
}

const TRANSFER_S* FindTransferWord(const char* pszWord) {
  for (const TRANSFER_S& stRow : kTransfers) {
    if (stRow.pszWord != nullptr && strcmp(stRow.pszWord, pszWord) == 0) return &stRow;
  }
  return nullptr;
}

bool FetchesNothing(const TRANSFER_S& stTransfer) {
  return stTransfer.pfnBuild == nullptr && stTransfer.pfnDownload == nullptr;
}

bool BuildClientCmd(const TRANSFER_S& stTransfer, const char* pszProgram, TRANSFER_ARGS_S stArgs,
                    TRANSFER_CMD_S* pstCmd) {
  if (stTransfer.pfnBuild == nullptr) return false;
  if (!stTransfer.bPassword) stArgs.pszPassword = "";
  stTransfer.pfnBuild(pszProgram != nullptr ? pszProgram : stTransfer.pszProgram, stArgs, pstCmd);
  return true;
}

std::string JoinMasked(const TRANSFER_CMD_S& stCmd) {
  std::string strLine;
  for (int i = 0; i < stCmd.iCount; ++i) {
    if (i > 0) strLine.push_back(' ');
    strLine.append(i == stCmd.iPasswordWord ? kPasswordMask : stCmd.apszArgv[i]);
  }
  return strLine;
}

bool PrepareClientFile(const char* pszLocal) {
  FdGuard stFile(CreateOwnFile(pszLocal, kClientFileMode, O_WRONLY));
  return stFile.Valid();
}

int RunTransfer(const TRANSFER_CMD_S& stCmd, const char* pszLocal, const char* pszErrLog, uint32_t ulPauseMs) {
  UPD_LOG_ECHO(kMod, "loading Program.bin....");
  UPD_LOG_ONLY(kMod, "loading cmd: %s", JoinMasked(stCmd).c_str());
  for (int iAttempt = 0; iAttempt < kTransferAttempts; ++iAttempt) {
    if (mkdir(path::kTmpDir, 0777) != 0 && errno != EEXIST) {
      UPD_LOG_ONLY(kMod, "mkdir %s failed (error %s)", path::kTmpDir, strerror(errno));
    }
    // A client that failed may have removed its file: taken anew every time.
    if (!PrepareClientFile(pszLocal)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ulPauseMs));
      continue;
    }
    FdGuard stErr(open(pszErrLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    EXEC_IO_S stIo;
    stIo.iStderrFd = stErr.Get();  // -1 when the log cannot be opened: the tool keeps ours
    int iRet = UPDATE_ExecArgv(const_cast<char* const*>(stCmd.apszArgv), &stIo);
    if (iRet == 0 && !IsOwnFile(pszLocal)) {
      UPD_LOG_ECHO(kMod, "%s is not the file the tool made for the transfer", pszLocal);
      iRet = -1;
    }
    if (iRet == 0) {
      UPD_LOG_ECHO(kMod, "done!");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ulPauseMs));
  }
  UPD_LOG_ECHO(kMod, "load bin file failed! please try again!");
  return -1;
}

int AdoptLocalPackage(uint16_t usTransType, char* pszRemoteName, char* pszLocalPath) {
  struct stat stSt {};
  // A fetched package lands in the tool's own file; any other path (no
  // fetch, or a cloud request with a path, which reads that path) is read in
  // place and must be private to root.
  const bool bFetchedHere = !FetchesNothing(TransferOf(usTransType)) && strcmp(pszLocalPath, path::kPackage) == 0;
  if (bFetchedHere || lstat(pszLocalPath, &stSt) != 0) return 0;
  if (IsPrivatePath(pszLocalPath)) return 0;
  UPD_LOG_ECHO(kMod, "update copy %s -> %s (the package is not the tool's own file)", pszLocalPath, path::kPackage);
  if (CopyToOwnFile(pszLocalPath, path::kPackage, kClientFileMode) != 0) {
    UPD_LOG_ECHO(kMod, "update copy %s -> %s failed.", pszLocalPath, path::kPackage);
    return -1;
  }
  CopyField(pszRemoteName, kPackageNameSize, path::kPackage);
  CopyField(pszLocalPath, kPackageNameSize, path::kPackage);
  return 0;
}

int ReadPackageHead(const char* pszFile, char* pszHeadInfo, char* pszCompatList) {
  UPD_LOG_ONLY(kMod, "open file:%s", pszFile);
  FdGuard stFile(open(pszFile, O_RDONLY | O_CLOEXEC));
  if (!stFile.Valid()) {
    UPD_LOG_ECHO(kMod, "Get version failed (error %s)", strerror(errno));
    return -1;
  }
  if (ReadUpTo(stFile.Get(), pszHeadInfo, kTransferHeadSize) < 0 ||
      ReadUpTo(stFile.Get(), pszCompatList, kTransferCompatSize) < 0) {
    UPD_LOG_ECHO(kMod, "Read version file failed!");
    return -1;
  }
  // The buffers are raw bytes and may be full: never read past them.
  UPD_LOG_ONLY(kMod, "read head:%.*s, compatlist: %.*s", static_cast<int>(kTransferHeadSize), pszHeadInfo,
               static_cast<int>(kTransferCompatSize), pszCompatList);
  return 0;
}

}  // namespace upd

int UPDATE_GetRemoteBinFile(uint16_t usTransType, const char* pszRemote, const char* pszUser, const char* pszPassword,
                            const char* pszPackageName, const char* pszCloudUrl) {
  const TRANSFER_S& stTransfer = upd::TransferOf(usTransType);
  if (stTransfer.pfnDownload != nullptr) {
    int iRet = stTransfer.pfnDownload(pszCloudUrl);
    if (iRet != 0) {
      UPD_LOG_ECHO(kMod, "download version failed.");
      UPD_LOG_ECHO(kMod, "Get remote bin file failed.");
    }
    return iRet;
  }
  const upd::TRANSFER_ARGS_S stArgs = {pszRemote, pszUser, pszPassword, pszPackageName, upd::path::kPackage};
  upd::TRANSFER_CMD_S stCmd{};
  if (!upd::BuildClientCmd(stTransfer, nullptr, stArgs, &stCmd)) return 0;
  return upd::RunTransfer(stCmd, upd::path::kPackage, upd::path::kUpdateLog, upd::kTransferPauseMs);
}

int UPDATE_GetVersion(uint16_t usTransType, const char* pszRemote, const char* pszUser, const char* pszPassword,
                      const char* pszPackageName, const char* pszCloudUrl, char* pszHeadInfo, char* pszCompatList) {
  int iRet = UPDATE_GetRemoteBinFile(usTransType, pszRemote, pszUser, pszPassword, pszPackageName, pszCloudUrl);
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "Get remote bin file failed.");
    return iRet;
  }
  const bool bInTmp = upd::TransferOf(usTransType).bLandsInTmp;
  return upd::ReadPackageHead(bInTmp ? upd::path::kPackage : pszPackageName, pszHeadInfo, pszCompatList);
}
