// SPDX-License-Identifier: Apache-2.0
// I/O routines of the flash applets: open, seek, full reads and writes, driver
// requests and allocation, each with its "update: " message on failure.
#include "flash/applet_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/device.h"

// Every routine below that reports a failure does so here, while the plain read and write wrappers
// stay silent and leave the message to their caller. Only the prefix is added, so the format must
// bring its own newline.
void APPLET_Error(const char* pszFmt, ...) {
  va_list ap;
  va_start(ap, pszFmt);
  fflush(stdout);  // keep a pending progress line ahead of the message
  fputs("update: ", stderr);
  vfprintf(stderr, pszFmt, ap);
  va_end(ap);
  fflush(stderr);
}

int APPLET_Open(const char* pszPath, int iFlags) {
  // The mode counts only when iFlags can create a file; O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int iFd = open(pszPath, iFlags | O_CLOEXEC, 0666);
  // errno is read while the arguments are evaluated, before the flush in APPLET_Error can change
  // it.
  if (iFd < 0) APPLET_Error("can't open '%s' (error %s)\n", pszPath, strerror(errno));
  return iFd;
}

off_t APPLET_Seek(int iFd, off_t lOffset, int iWhence) {
  off_t lPos = lseek(iFd, lOffset, iWhence);
  if (lPos < 0) {
    if (iWhence == SEEK_SET) {
      APPLET_Error("lseek(%lu) (error %s)\n", static_cast<unsigned long>(lOffset), strerror(errno));
    } else {
      APPLET_Error("lseek (error %s)\n", strerror(errno));
    }
  }
  return lPos;
}

ssize_t APPLET_ReadRetry(int iFd, void* pBuf, size_t ulSize) { return upd::ReadRetry(iFd, pBuf, ulSize); }

ssize_t APPLET_ReadFull(int iFd, void* pBuf, size_t ulSize) { return upd::ReadFull(iFd, pBuf, ulSize); }

int APPLET_ReadExact(int iFd, void* pBuf, size_t ulSize) {
  if (ulSize == 0) return 0;
  // End of file and a read error both fail here: with 100 bytes left of 8192 asked, 100 differs
  // from 8192, and the position has already moved.
  if (APPLET_ReadFull(iFd, pBuf, ulSize) != static_cast<ssize_t>(ulSize)) {
    APPLET_Error("short read\n");
    return -1;
  }
  return 0;
}

ssize_t APPLET_WriteRetry(int iFd, const void* pData, size_t ulSize) { return upd::WriteRetry(iFd, pData, ulSize); }

// CopyChunk compares the count with its chunk size and reports the device and offset itself.
ssize_t APPLET_WriteFull(int iFd, const void* pData, size_t ulSize) { return upd::WriteFull(iFd, pData, ulSize); }

int APPLET_Ioctl(int iFd, unsigned long ulRequest, void* pArg) {
  int iRet = PLATFORM_Ioctl(iFd, ulRequest, pArg);
  if (iRet < 0) APPLET_Error("ioctl %#x failed (error %s)\n", static_cast<unsigned>(ulRequest), strerror(errno));
  return iRet;
}

// The bytes are uninitialised, and the caller owns the returned buffer.
upd::AppletBuffer APPLET_Malloc(size_t ulSize) {
  upd::AppletBuffer pBuf(static_cast<unsigned char*>(malloc(ulSize)));
  if (!pBuf && ulSize != 0) APPLET_Error("out-of-memory\n");
  return pBuf;
}
