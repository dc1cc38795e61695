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
#include <cstring>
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

}  // namespace

namespace upd {

void BuildTftpCmdWith(const char* pszTool, const char* pszRemote, const char* pszName, const char* pszLocal,
                      TRANSFER_CMD_S* pstCmd) {
  SetWords(pstCmd, {pszTool, "-g", "-r", pszName, "-l", pszLocal, pszRemote, "-b", "8192"}, -1);
}

void BuildFtpCmdWith(const char* pszTool, const char* pszUser, const char* pszPassword, const char* pszRemote,
                     const char* pszLocal, const char* pszName, TRANSFER_CMD_S* pstCmd) {
  SetWords(pstCmd, {pszTool, "-u", pszUser, "-p", pszPassword, pszRemote, pszLocal, pszName}, 4);
}

void BuildTftpCmd(const char* pszTool, const char* pszRemote, const char* pszName, TRANSFER_CMD_S* pstCmd) {
  BuildTftpCmdWith(pszTool, pszRemote, pszName, path::kPackage, pstCmd);
}

void BuildFtpCmd(const char* pszTool, const char* pszUser, const char* pszPassword, const char* pszRemote,
                 const char* pszName, TRANSFER_CMD_S* pstCmd) {
  BuildFtpCmdWith(pszTool, pszUser, pszPassword, pszRemote, path::kPackage, pszName, pstCmd);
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
  if (TransClientOf(usTransType) != kClientNone || lstat(pszLocalPath, &stSt) != 0) return 0;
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
  upd::TRANSFER_CMD_S stCmd{};
  const upd::TransClient eClient = upd::TransClientOf(usTransType);
  if (eClient == upd::kClientTftp) {
    upd::BuildTftpCmd(upd::path::kTftp, pszRemote, pszPackageName, &stCmd);
  } else if (eClient == upd::kClientFtp) {
    upd::BuildFtpCmd(upd::path::kFtpGet, pszUser, pszPassword, pszRemote, pszPackageName, &stCmd);
  } else if (eClient == upd::kClientHttp) {
    int iRet = UPDATE_HttpLoadFile(pszCloudUrl);
    if (iRet != 0) {
      UPD_LOG_ECHO(kMod, "download version failed.");
      UPD_LOG_ECHO(kMod, "Get remote bin file failed.");
    }
    return iRet;
  } else {
    return 0;
  }
  return upd::RunTransfer(stCmd, upd::path::kPackage, upd::path::kUpdateLog, upd::kTransferPauseMs);
}

int UPDATE_GetVersion(uint16_t usTransType, const char* pszRemote, const char* pszUser, const char* pszPassword,
                      const char* pszPackageName, const char* pszCloudUrl, char* pszHeadInfo, char* pszCompatList) {
  int iRet = UPDATE_GetRemoteBinFile(usTransType, pszRemote, pszUser, pszPassword, pszPackageName, pszCloudUrl);
  if (iRet != 0) {
    UPD_LOG_ECHO(kMod, "Get remote bin file failed.");
    return iRet;
  }
  bool bFetched = upd::FetchedByClient(usTransType);
  return upd::ReadPackageHead(bFetched ? upd::path::kPackage : pszPackageName, pszHeadInfo, pszCompatList);
}
