// SPDX-License-Identifier: Apache-2.0
// Self-copy and the single-instance count. The job runs from a copy of the
// program in "/tmp", so that the file it was started from may be replaced by
// the installation; the copy is started with exactly the words of the start.
#include "app/selfcopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"
#include "platform/sysctl.h"

namespace {

constexpr const char* kMod = "update";
constexpr const char* kModComm = "update_comm";
constexpr size_t kExeLinkSize = 64;  // the program's path: at most 63 characters
constexpr int kPsLineSize = 500;     // a listing line is read as at most 499 characters

constexpr mode_t kCopyMode = 0700;     // started by root only
constexpr mode_t kListingMode = 0600;  // read back by this process only

// Runs pidof with the name as its only argument, its output in a new file of
// our own: that file's descriptor, rewound, or -1.
int RunPidof(const char* pszPidof, const char* pszName, const char* pszResultFile) {
  int iFd = upd::CreateOwnFile(pszResultFile, kListingMode);
  if (iFd < 0) return -1;  // no listing: the caller reports it
  upd::EXEC_IO_S stIo;
  stIo.iStdoutFd = iFd;
  char* apszArgv[] = {const_cast<char*>(pszPidof), const_cast<char*>(pszName), nullptr};
  (void)UPDATE_ExecArgv(apszArgv, &stIo);  // no match is an empty listing
  (void)lseek(iFd, 0, SEEK_SET);
  return iFd;
}

// A listed process counts when it runs as root, or when its owner cannot be
// read for another reason than its end: the count errs towards a running job.
bool IsRootProcess(long lPid) {
  uid_t uid = 0;
  if (PLATFORM_ProcessEuid(lPid, &uid) != 0) return errno != ENOENT && errno != ESRCH;
  return uid == 0;
}

// The processes of the listing line that count.
int CountListed(const char* pszLine, CountsPidFn pfnCounts) {
  int iCount = 0;
  for (const char* p = pszLine; *p != '\0';) {
    char* pszEnd = nullptr;
    const long lPid = strtol(p, &pszEnd, 10);
    if (pszEnd == p) {
      ++p;
      continue;
    }
    if (lPid > 0 && pfnCounts(lPid)) ++iCount;
    p = pszEnd;
  }
  return iCount;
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

  // Whatever stood at the name is removed and the copy made as a new file of
  // our own, so no other user can have written what is started next. The
  // running program file is read through the link itself.
  if (upd::CopyToOwnFile(pszExeLink, pszCopy, kCopyMode) != 0) {
    const std::string strCmd = std::string(upd::path::kCp) + " -f " + szExe + " " + pszCopy;
    UPD_LOG_ONLY(kModComm, "failed to exec cmd %s, iRet %d", strCmd.c_str(), 1);
    return 1;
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

int FUNC_CountPidWith(const char* pszPidof, const char* pszName, const char* pszResultFile, CountsPidFn pfnCounts) {
  if (pszName == nullptr || pszName[0] == '\0') return -1;
  // pidof finds a process by the last component of the word it was started
  // under; a whole path would match only the program file, which the self-copy
  // has replaced by "/tmp/memupdate".
  const char* pszSlash = strrchr(pszName, '/');
  if (pszSlash != nullptr && pszSlash[1] != '\0') pszName = pszSlash + 1;
  upd::FdGuard stListing(RunPidof(pszPidof, pszName, pszResultFile));
  char szLine[kPsLineSize] = {};
  {
    upd::FilePtr pFile(stListing.Valid() ? fdopen(stListing.Get(), "r") : nullptr);
    if (pFile) (void)stListing.Release();
    if (!pFile) {
      UPD_LOG_ONLY_NONL(kMod, "FUNC_CountPid(),open pipeline err");
      return -1;
    }
    if (fgets(szLine, sizeof(szLine), pFile.get()) == nullptr) {
      UPD_LOG_ONLY_NONL(kMod, "fgets psResult file failed");
      return -1;
    }
  }
  const int iCount = CountListed(szLine, pfnCounts);
  UPD_LOG_ONLY(kMod, "Runing %s count is: %d", pszName, iCount);
  char szCmd[600];
  snprintf(szCmd, sizeof(szCmd), "rm -rf %s", pszResultFile);
  (void)UPDATE_RunShell(szCmd);
  return iCount;
}

int FUNC_CountPid(const char* pszName) {
  return FUNC_CountPidWith(upd::path::kPidof, pszName, upd::path::kPsResult, IsRootProcess);
}
