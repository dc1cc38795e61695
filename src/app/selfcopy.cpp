// Self-copy and the single-instance count. The copy step is not part of this
// build yet: the job runs from the program file it was started from.
#include "app/selfcopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/exec.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

constexpr const char* kMod = "update";
constexpr int kPsLineSize = 500;  // a listing line is read as at most 499 characters

struct FileCloser {
  void operator()(FILE* pFile) const { fclose(pFile); }
};

// Runs pidof with the name as its only argument, its output in the file.
void RunPidof(const char* pszPidof, const char* pszName, const char* pszResultFile) {
  int iFd = open(pszResultFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  upd::EXEC_IO_S stIo;
  stIo.iStdoutFd = iFd;
  char* apszArgv[] = {const_cast<char*>(pszPidof), const_cast<char*>(pszName), nullptr};
  (void)UPDATE_ExecArgv(apszArgv, iFd >= 0 ? &stIo : nullptr);  // no match is an empty listing
  if (iFd >= 0) close(iFd);
}

}  // namespace

int UPDATE_RunFromMemory(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}

int FUNC_CountPidWith(const char* pszPidof, const char* pszName, const char* pszResultFile) {
  if (pszName == nullptr || pszName[0] == '\0') return -1;
  RunPidof(pszPidof, pszName, pszResultFile);
  char szLine[kPsLineSize] = {};
  {
    std::unique_ptr<FILE, FileCloser> pFile(fopen(pszResultFile, "r"));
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
