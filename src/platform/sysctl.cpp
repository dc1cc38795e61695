// SPDX-License-Identifier: Apache-2.0
// statfs, readlink, signalling init, the reset file and /proc line counting.
#include "platform/sysctl.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/guards.h"
#include "platform/paths.h"

// Thin wrappers turn single system calls and small /proc reads into a result plus errno; they log
// nothing and share no state. The type that the first one stores is what the RAM check compares.
// These assertions stop the build if the header's own numbers differ from the kernel's.
static_assert(upd::plat::kTmpfsMagic == TMPFS_MAGIC);
static_assert(upd::plat::kRamfsMagic == RAMFS_MAGIC);

int PLATFORM_GetFsType(const char* pszPath, unsigned long* pulType) {
  struct statfs stFs {};
  if (statfs(pszPath, &stFs) != 0) return -1;
  // f_type is a signed word: ramfs's number is negative on a 32-bit system.
  *pulType = static_cast<uint32_t>(stFs.f_type);
  return 0;
}

bool PLATFORM_IsRamFsType(unsigned long ulType) {
  return ulType == upd::plat::kTmpfsMagic || ulType == upd::plat::kRamfsMagic;
}

int PLATFORM_ReadLink(const char* pszPath, char* pszBuf, size_t size) {
  if (size == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  ssize_t lLen = readlink(pszPath, pszBuf, size);
  if (lLen < 0) return -1;
  // readlink adds no NUL and cuts silently, so a full buffer counts as cut: with size 16, a
  // 15-byte target passes and a 16-byte one fails.
  if (static_cast<size_t>(lLen) >= size) {
    pszBuf[size - 1] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  pszBuf[lLen] = '\0';
  return static_cast<int>(lLen);
}

int PLATFORM_ReadSelfExe(char* pszBuf, size_t size) { return PLATFORM_ReadLink(upd::path::kProcSelfExe, pszBuf, size); }

int PLATFORM_SyncAndSignal(pid_t pid) {
  sync();
  return kill(pid, SIGTERM);
}

int PLATFORM_WriteResetWith(const char* pszPath) {
  int iFd = open(pszPath, O_WRONLY | O_CLOEXEC);
  if (iFd < 0) return -1;
  ssize_t lWritten = write(iFd, "r", 1);
  // Saved before close, which may overwrite errno.
  int iErr = errno;
  close(iFd);
  if (lWritten != 1) {
    // A write that returns 0 sets no errno, so EIO stands in.
    errno = lWritten < 0 ? iErr : EIO;
    return -1;
  }
  return 0;
}

int PLATFORM_CountLinesWithPrefix(const char* pszPath, const char* pszPrefix) {
  upd::FilePtr pFile(fopen(pszPath, "r"));
  if (!pFile) return -1;
  const size_t ulPrefixLen = strlen(pszPrefix);
  char* pszRaw = nullptr;
  size_t ulCap = 0;
  int iCount = 0;
  // A read error ends the loop as end of file does, and the count so far is returned.
  while (getline(&pszRaw, &ulCap, pFile.get()) >= 0) {
    if (strncmp(pszRaw, pszPrefix, ulPrefixLen) == 0) ++iCount;
  }
  // getline may move the buffer as it grows, so ownership is taken only after the last call.
  upd::FreePtr<char> pLine(pszRaw);
  return iCount;
}

int PLATFORM_ProcessEuid(long lPid, uid_t* puid) {
  char szPath[48];
  snprintf(szPath, sizeof(szPath), "%s/%ld/status", upd::path::kProcDir, lPid);
  // open(), not fopen(): the read goes through the descriptor calls only.
  upd::FdGuard stFd(open(szPath, O_RDONLY | O_CLOEXEC));
  if (!stFd.Valid()) return -1;
  char szText[4096];
  // One byte stays free for the NUL; the Uid line must lie within the first 4095 bytes.
  const ssize_t lLen = upd::ReadFull(stFd.Get(), szText, sizeof(szText) - 1);
  if (lLen < 0) return -1;
  szText[lLen] = '\0';
  // "Uid:\treal\teffective\tsaved\tfs"
  const char* pszUid = strstr(szText, "\nUid:");
  unsigned long ulReal = 0;
  unsigned long ulEffective = 0;
  // Adding 5 skips the newline and "Uid:". "\nUid:\t1000\t0" gives real 1000 and effective 0, so 0
  // is stored.
  if (pszUid == nullptr || sscanf(pszUid + 5, "%lu %lu", &ulReal, &ulEffective) != 2) {
    errno = EINVAL;
    return -1;
  }
  *puid = static_cast<uid_t>(ulEffective);
  return 0;
}
