// Self-copy and the single-instance count. The job runs from a copy of the
// program in "/tmp", so that the file it was started from may be replaced by
// the installation; the copy is started with exactly the words of the start.
#include "app/selfcopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sysctl.h"

namespace {

constexpr const char* kMod = "update";
constexpr const char* kModComm = "update_comm";
constexpr size_t kExeLinkSize = 64;  // the program's path: at most 63 characters
constexpr int kPsLineSize = 500;     // a listing line is read as at most 499 characters

// Runs pidof with the name as its only argument, its output in the file.
void RunPidof(const char* pszPidof, const char* pszName, const char* pszResultFile) {
  int iFd = open(pszResultFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (iFd < 0) return;  // no listing: the read below reports it
  upd::EXEC_IO_S stIo;
  stIo.iStdoutFd = iFd;
  char* apszArgv[] = {const_cast<char*>(pszPidof), const_cast<char*>(pszName), nullptr};
  (void)UPDATE_ExecArgv(apszArgv, &stIo);  // no match is an empty listing
  close(iFd);
}

}  // namespace

int UPDATE_RunFromMemoryWith(const char* pszExeLink, const char* pszCopy, const char* pszOtherCopy, int argc,
                             char** argv) {
  char szExe[kExeLinkSize] = {};
  if (PLATFORM_ReadLink(pszExeLink, szExe, sizeof(szExe)) < 0) {
    UPD_LOG_ECHO(kModComm, "read update link failed, error: %s", strerror(errno));
    return -1;
  }
  if (strcmp(szExe, pszCopy) == 0 || strcmp(szExe, pszOtherCopy) == 0) return 0;

  // As "cp -f": a busy or unwritable target is removed and created anew.
  const std::string strCmd = std::string(upd::path::kCp) + " -f " + szExe + " " + pszCopy;
  char* apszCp[] = {const_cast<char*>(upd::path::kCp), const_cast<char*>("-f"), szExe, const_cast<char*>(pszCopy),
                    nullptr};
  int iRet = UPDATE_ExecArgv(apszCp);
  if (iRet != 0) {
    UPD_LOG_ONLY(kModComm, "failed to exec cmd %s, iRet %d", strCmd.c_str(), iRet);
    return iRet;
  }
  fflush(nullptr);  // nothing printed so far may be lost with the image
  if (argc > 0 && argv != nullptr) execv(pszCopy, argv);
  UPD_LOG_ONLY(kModComm, "failed to start progress %s ", pszCopy);
  return -1;
}

int UPDATE_RunFromMemory(int argc, char** argv) {
  // While another job runs from "/tmp/memupdate", replacing that file would
  // pull it from under the running job (its program path then reads
  // "(deleted)" and its later copies fail). This start is refused by the
  // instance check that follows, so it needs no copy.
  if (argc > 0 && FUNC_CountPid(argv[0]) > 1) return 0;
  return UPDATE_RunFromMemoryWith(upd::path::kProcSelfExe, upd::path::kMemUpdate, upd::path::kBusybox, argc, argv);
}

int FUNC_CountPidWith(const char* pszPidof, const char* pszName, const char* pszResultFile) {
  if (pszName == nullptr || pszName[0] == '\0') return -1;
  // pidof finds a process by the last component of the word it was started
  // under; a whole path would match only the program file, which the self-copy
  // has replaced by "/tmp/memupdate".
  const char* pszSlash = strrchr(pszName, '/');
  if (pszSlash != nullptr && pszSlash[1] != '\0') pszName = pszSlash + 1;
  RunPidof(pszPidof, pszName, pszResultFile);
  char szLine[kPsLineSize] = {};
  {
    upd::FilePtr pFile(fopen(pszResultFile, "r"));
    if (!pFile) {
      UPD_LOG_ONLY_NONL(kMod, "FUNC_CountPid(),open pipeline err");
      return -1;
    }
    if (fgets(szLine, sizeof(szLine), pFile.get()) == nullptr) {
      UPD_LOG_ONLY_NONL(kMod, "fgets psResult file failed");
      return -1;
    }
  }
  int iCount = szLine[0] != '\0' ? 1 : 0;
  for (const char* p = szLine; *p != '\0'; ++p) {
    if (*p == ' ') ++iCount;
  }
  UPD_LOG_ONLY(kMod, "Runing %s count is: %d", pszName, iCount);
  char szCmd[600];
  snprintf(szCmd, sizeof(szCmd), "rm -rf %s", pszResultFile);
  (void)UPDATE_RunShell(szCmd);
  return iCount;
}

int FUNC_CountPid(const char* pszName) { return FUNC_CountPidWith(upd::path::kPidof, pszName, upd::path::kPsResult); }
