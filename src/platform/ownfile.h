// SPDX-License-Identifier: Apache-2.0
// Working files in shared folders. /tmp is writable by every user (with the
// sticky bit), so a name there may already hold another user's file, a link
// to a file of root's, or a directory. What the tool writes there it creates
// itself, exclusively, never through a name someone else planted; what it
// reads back, runs or installs must be its own: a regular file of this
// process's user (root on a recorder) that no one else may write. The sticky
// bit then keeps other users from replacing it.
//
// Failures are logged here (log only), once, as module "update", with the
// system's text; the callers give the console their own message.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace upd {

// True when the status describes a file the tool may trust: a regular file
// (not a link) of this process's user that neither its group nor others may
// write.
[[nodiscard]] bool IsOwnStat(const struct stat& stSt);

// The same for the name itself (lstat: a link is never the tool's own file).
[[nodiscard]] bool IsOwnFile(const char* pszPath);

// True when no one but this process's user can change the file at the path:
// the file is its own and so is every directory above it, each either writable
// by that user alone or sticky (others may not rename or remove its entries).
[[nodiscard]] bool IsPrivatePath(const char* pszPath);

// Removes whatever stands at the name (a file, a link itself, a directory
// tree) without following any link: 0 when the name is free, or -1.
[[nodiscard]] int FreeName(const char* pszPath);

// Frees the name and creates a new file there with O_CREAT|O_EXCL|O_NOFOLLOW
// and exactly `mode` (the umask does not apply): the open descriptor
// (close-on-exec, opened with iFlags, O_RDWR by default), or -1 when the name
// cannot be freed or taken.
[[nodiscard]] int CreateOwnFile(const char* pszPath, mode_t mode, int iFlags = 0);

// Opens the tool's own file at the name (iFlags: the access mode and flags
// such as O_SYNC or O_APPEND; never O_CREAT or O_TRUNC) or, when the name
// holds anything else or nothing, creates it as CreateOwnFile does. With
// bTruncate the content is dropped, after the check. The descriptor, or -1.
[[nodiscard]] int OpenOwnFile(const char* pszPath, mode_t mode, int iFlags, bool bTruncate);

// True when the name holds a regular file that a running program executes
// (the kernel refuses to open it for writing). Such a file is in use as a
// program and must not be replaced by one that is not.
[[nodiscard]] bool IsRunningProgram(const char* pszPath);

// Frees the name and makes a new directory there with exactly `mode`: 0 or -1.
[[nodiscard]] int CreateOwnDir(const char* pszPath, mode_t mode);

// Copies the whole file at pszFrom into a new own file at pszTo (created as
// CreateOwnFile does, with `mode`): 0, or -1 with nothing usable left at pszTo.
[[nodiscard]] int CopyToOwnFile(const char* pszFrom, const char* pszTo, mode_t mode);

// Moves the file pszFrom (of a folder of the tool's own) to the name pszTo,
// replacing a file or link there in one step and removing a directory
// there first: 0 or -1.
[[nodiscard]] int MoveToName(const char* pszFrom, const char* pszTo);

}  // namespace upd
