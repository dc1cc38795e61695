// SPDX-License-Identifier: Apache-2.0
// Kernel and system interfaces other than the drivers: the file-system type of
// a path, the link to the running program, the reboot request to init, the
// reset file, and counting lines of a /proc listing.
//
// The wrappers return the raw result with errno as the system left it; the
// callers log. The callers pass the fixed paths (or the process) in.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace upd::plat {

// File-system types of the RAM file systems as statfs reports them.
inline constexpr unsigned long kTmpfsMagic = 0x1021994;
inline constexpr unsigned long kRamfsMagic = 0x858458f6;

}  // namespace upd::plat

// statfs type of the file system holding the path, as a 32-bit number (the
// same on 32- and 64-bit kernels): 0 with *pulType set, or -1 with errno.
[[nodiscard]] int PLATFORM_GetFsType(const char* pszPath, unsigned long* pulType);

// True for tmpfs and ramfs.
bool PLATFORM_IsRamFsType(unsigned long ulType);

// Reads a symbolic link into the buffer, NUL-terminated: its length, or -1 with
// errno; a target that leaves no room for the NUL is -1 with ENAMETOOLONG.
[[nodiscard]] int PLATFORM_ReadLink(const char* pszPath, char* pszBuf, size_t size);
// The same for "/proc/self/exe", the path of the running program.
[[nodiscard]] int PLATFORM_ReadSelfExe(char* pszBuf, size_t size);

// Flushes the file systems and sends SIGTERM to the process: kill's result.
// Sent to process 1, the init process, it reboots the device.
int PLATFORM_SyncAndSignal(pid_t pid);

// Writes the single character "r" into the reset file without creating it:
// 0, or -1 with errno when it cannot be opened or written (a missing file is
// an ordinary outcome the caller may ignore).
int PLATFORM_WriteResetWith(const char* pszPath);

// Counts the lines of a text file that begin with the prefix: the count, or -1
// with errno when the file cannot be opened.
[[nodiscard]] int PLATFORM_CountLinesWithPrefix(const char* pszPath, const char* pszPrefix);

// The effective user id of a running process, from its /proc status: 0 with
// *puid set, or -1 (the process has ended, or its status cannot be read).
[[nodiscard]] int PLATFORM_ProcessEuid(long lPid, uid_t* puid);
