// SPDX-License-Identifier: Apache-2.0
// Working files in shared folders: exclusive creation, removal without
// following links, the trust check, copies and moves into own names.
#include "platform/ownfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/guards.h"
#include "platform/log.h"

namespace {

constexpr const char* kMod = "update";
constexpr int kNameAttempts = 3;   // another user may take a name back between removal and creation
constexpr int kMaxTreeDepth = 32;  // a planted directory tree deeper than this is not removed
constexpr size_t kCopyChunk = size_t{256} * 1024;
constexpr size_t kPageSize = 4096;  // page-aligned buffers read the page cache at full speed

bool IsTrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Removes the entry pszName of the open directory, a directory tree with
// its contents, never following a link: 0, or -1 with errno.
int RemoveAt(int iDirFd, const char* pszName, int iDepth) {
  if (unlinkat(iDirFd, pszName, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (iDepth > kMaxTreeDepth) {
    errno = ELOOP;
    return -1;
  }
  int iFd = openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (iFd < 0) return errno == ENOENT ? 0 : -1;
  DIR* pDir = fdopendir(iFd);
  if (pDir == nullptr) {
    close(iFd);
    return -1;
  }
  int iRet = 0;
  // readdir64: a 32-bit build's readdir fails on an inode number beyond 32 bits.
  while (const dirent64* pstEnt = readdir64(pDir)) {
    if (strcmp(pstEnt->d_name, ".") == 0 || strcmp(pstEnt->d_name, "..") == 0) continue;
    if (RemoveAt(dirfd(pDir), pstEnt->d_name, iDepth + 1) != 0) {
      iRet = -1;
      break;
    }
  }
  const int iErr = errno;
  closedir(pDir);
  if (iRet != 0) {
    errno = iErr;
    return -1;
  }
  return unlinkat(iDirFd, pszName, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

// The directory part and the last component of a path ("." for a bare name).
void SplitPath(const char* pszPath, std::string* pstrDir, std::string* pstrName) {
  const char* pszSlash = strrchr(pszPath, '/');
  if (pszSlash == nullptr) {
    *pstrDir = ".";
    *pstrName = pszPath;
    return;
  }
  *pstrDir = pszSlash == pszPath ? std::string("/") : std::string(pszPath, pszSlash);
  *pstrName = pszSlash + 1;
}

// One attempt at freeing the name: 0 or -1 with errno.
int FreeNameOnce(const char* pszPath) {
  std::string strDir;
  std::string strName;
  SplitPath(pszPath, &strDir, &strName);
  if (strName.empty() || strName == "." || strName == "..") {
    errno = EINVAL;
    return -1;
  }
  upd::FdGuard stDir(open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!stDir.Valid()) return errno == ENOENT ? 0 : -1;
  return RemoveAt(stDir.Get(), strName.c_str(), 0);
}

// Frees the name and makes something new there with fnMake (0, or -1 with
// errno), again while another user takes the name back in between (EEXIST):
// 0, or -1 with errno.
template <typename MakeFn>
int TakeName(const char* pszPath, MakeFn fnMake) {
  int iErr = 0;
  for (int i = 0; i < kNameAttempts; ++i) {
    if (FreeNameOnce(pszPath) != 0) {
      iErr = errno;
      continue;
    }
    if (fnMake() == 0) return 0;
    iErr = errno;
    if (iErr != EEXIST) break;
  }
  errno = iErr;
  return -1;
}

struct AlignedFree {
  void operator()(unsigned char* p) const noexcept { free(p); }
};

// Copies everything from one descriptor to the other: 0, or -1 with errno.
int CopyFd(int iFrom, int iTo) {
  std::unique_ptr<unsigned char, AlignedFree> pBuf(static_cast<unsigned char*>(aligned_alloc(kPageSize, kCopyChunk)));
  if (!pBuf) {
    errno = ENOMEM;
    return -1;
  }
  for (;;) {
    ssize_t lRead = upd::ReadRetry(iFrom, pBuf.get(), kCopyChunk);
    if (lRead < 0) return -1;
    if (lRead == 0) return 0;
    if (upd::WriteAll(iTo, pBuf.get(), static_cast<size_t>(lRead)) != 0) return -1;
  }
}

}  // namespace

namespace upd {

bool IsOwnStat(const struct stat& stSt) {
  return S_ISREG(stSt.st_mode) && IsTrustedOwner(stSt.st_uid) && (stSt.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsOwnFile(const char* pszPath) {
  struct stat stSt {};
  return lstat(pszPath, &stSt) == 0 && IsOwnStat(stSt);
}

bool IsPrivatePath(const char* pszPath) {
  if (!IsOwnFile(pszPath)) return false;
  std::string strPath = pszPath;
  if (strPath.empty()) return false;
  if (strPath[0] != '/') {
    char szCwd[4096];
    if (getcwd(szCwd, sizeof(szCwd)) == nullptr) return false;
    strPath = std::string(szCwd) + "/" + strPath;
  }
  // Every directory from the root down: a real directory (a link there could
  // be turned to another place later), of a trusted owner, and either
  // writable by that owner alone or sticky.
  for (size_t ulAt = 0; (ulAt = strPath.find('/', ulAt)) != std::string::npos; ++ulAt) {
    const std::string strDir = ulAt == 0 ? std::string("/") : strPath.substr(0, ulAt);
    struct stat stSt {};
    if (lstat(strDir.c_str(), &stSt) != 0 || !S_ISDIR(stSt.st_mode) || !IsTrustedOwner(stSt.st_uid)) return false;
    if ((stSt.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (stSt.st_mode & S_ISVTX) == 0) return false;
  }
  return true;
}

int FreeName(const char* pszPath) {
  for (int i = 0; i < kNameAttempts; ++i) {
    if (FreeNameOnce(pszPath) == 0) return 0;
  }
  UPD_LOG_ONLY(kMod, "cannot remove what stands at %s (error %s)", pszPath, strerror(errno));
  return -1;
}

int CreateOwnFile(const char* pszPath, mode_t mode, int iFlags) {
  if ((iFlags & O_ACCMODE) == O_RDONLY) iFlags |= O_RDWR;
  int iFd = -1;
  int iRet = TakeName(pszPath, [&] {
    iFd = open(pszPath, O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | iFlags, mode);
    return iFd >= 0 ? 0 : -1;
  });
  if (iRet == 0 && fchmod(iFd, mode) != 0) {  // the umask does not apply
    const int iErr = errno;
    close(iFd);
    (void)unlink(pszPath);
    errno = iErr;
    iRet = -1;
  }
  if (iRet == 0) return iFd;
  UPD_LOG_ONLY(kMod, "cannot create %s as a new file (error %s)", pszPath, strerror(errno));
  return -1;
}

int OpenOwnFile(const char* pszPath, mode_t mode, int iFlags, bool bTruncate) {
  // Non-blocking, so a planted FIFO cannot hold the open; the check follows.
  int iFd = open(pszPath, (iFlags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (iFd >= 0) {
    struct stat stSt {};
    const int iFileFlags = fcntl(iFd, F_GETFL);
    if (fstat(iFd, &stSt) == 0 && IsOwnStat(stSt) && stSt.st_nlink == 1 && iFileFlags >= 0 &&
        fcntl(iFd, F_SETFL, iFileFlags & ~O_NONBLOCK) == 0 && (!bTruncate || ftruncate(iFd, 0) == 0)) {
      return iFd;
    }
    close(iFd);
  }
  return CreateOwnFile(pszPath, mode, iFlags & ~(O_CREAT | O_TRUNC));
}

bool IsRunningProgram(const char* pszPath) {
  struct stat stSt {};
  if (lstat(pszPath, &stSt) != 0 || !S_ISREG(stSt.st_mode)) return false;
  // Opened for writing only to ask; nothing is written.
  int iFd = open(pszPath, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (iFd >= 0) {
    close(iFd);
    return false;
  }
  return errno == ETXTBSY;
}

int CreateOwnDir(const char* pszPath, mode_t mode) {
  // chmod by name is safe here: the name is ours, no one else may replace it.
  if (TakeName(pszPath, [&] { return mkdir(pszPath, mode); }) == 0 && chmod(pszPath, mode) == 0) return 0;
  UPD_LOG_ONLY(kMod, "cannot create %s as a new directory (error %s)", pszPath, strerror(errno));
  return -1;
}

int CopyToOwnFile(const char* pszFrom, const char* pszTo, mode_t mode) {
  FdGuard stFrom(open(pszFrom, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat stSt {};
  if (!stFrom.Valid() || fstat(stFrom.Get(), &stSt) != 0 || !S_ISREG(stSt.st_mode)) {
    const int iErr = stFrom.Valid() && S_ISREG(stSt.st_mode) ? errno : (stFrom.Valid() ? EINVAL : errno);
    UPD_LOG_ONLY(kMod, "copy %s to %s failed (error %s)", pszFrom, pszTo, strerror(iErr));
    return -1;
  }
  FdGuard stTo(CreateOwnFile(pszTo, mode, O_WRONLY));
  if (!stTo.Valid()) return -1;
  if (CopyFd(stFrom.Get(), stTo.Get()) != 0 || stTo.Close() != 0) {
    UPD_LOG_ONLY(kMod, "copy %s to %s failed (error %s)", pszFrom, pszTo, strerror(errno));
    (void)unlink(pszTo);
    return -1;
  }
  return 0;
}

int MoveToName(const char* pszFrom, const char* pszTo) {
  if (rename(pszFrom, pszTo) == 0) return 0;
  // A directory at the target is not replaced by rename: remove it first.
  if ((errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) && FreeName(pszTo) == 0 &&
      rename(pszFrom, pszTo) == 0) {
    return 0;
  }
  UPD_LOG_ONLY(kMod, "move %s to %s failed (error %s)", pszFrom, pszTo, strerror(errno));
  return -1;
}

}  // namespace upd
