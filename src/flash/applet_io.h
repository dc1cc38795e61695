// SPDX-License-Identifier: Apache-2.0
// I/O routines of the flash applets (flashcp, flash_eraseall).
//
// Every routine that can fail prints its one "update: " line to standard error
// and hands back a failure value; the applet then returns status 1 to the
// entry, which ends the process. Nothing here exits. These are the only
// routines of the program that write "update: " lines to standard error.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

#include "platform/guards.h"

// Opens with mode 0666: the descriptor, or -1 after
// "update: can't open '%s' (error %s)".
[[nodiscard]] int APPLET_Open(const char* pszPath, int iFlags);

// Seeks: the new position, or -1 after "update: lseek(%lu) (error %s)" (from
// the start) or "update: lseek (error %s)" (from elsewhere).
[[nodiscard]] off_t APPLET_Seek(int iFd, off_t lOffset, int iWhence);

// One read, repeated while interrupted: the read's result. No message.
[[nodiscard]] ssize_t APPLET_ReadRetry(int iFd, void* pBuf, size_t ulSize);

// Reads until ulSize bytes or end of file: the count read, or the error (-1)
// when nothing was read. No message.
[[nodiscard]] ssize_t APPLET_ReadFull(int iFd, void* pBuf, size_t ulSize);

// Exactly ulSize bytes (0 does nothing): 0, or -1 after "update: short read".
[[nodiscard]] int APPLET_ReadExact(int iFd, void* pBuf, size_t ulSize);

// One write, repeated while interrupted: the write's result. No message.
[[nodiscard]] ssize_t APPLET_WriteRetry(int iFd, const void* pData, size_t ulSize);

// Writes until every byte is written: the count, or the error (-1) when
// nothing was written. No message.
[[nodiscard]] ssize_t APPLET_WriteFull(int iFd, const void* pData, size_t ulSize);

// Issues a driver request through the platform layer: its result (>= 0), or
// -1 after "update: ioctl %#x failed (error %s)".
[[nodiscard]] int APPLET_Ioctl(int iFd, unsigned long ulRequest, void* pArg);

namespace upd {
using AppletBuffer = FreePtr<unsigned char[]>;
}  // namespace upd

// Allocates ulSize bytes. A size of 0 may give an empty buffer without a
// message; for any other size an empty buffer means failure, reported as
// "update: out-of-memory".
[[nodiscard]] upd::AppletBuffer APPLET_Malloc(size_t ulSize);

// Prints one "update: " line (the prefix is added here) to standard error.
void APPLET_Error(const char* pszFmt, ...) __attribute__((format(printf, 1, 2)));
