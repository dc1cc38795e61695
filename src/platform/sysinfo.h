// SPDX-License-Identifier: Apache-2.0
// System information of the running recorder: the version file, the board
// type and boot-loader revision, and the root file system type named on the
// kernel command line. Readers fall back to the documented defaults and report
// failure by their result; only the version-file reader prints a message
// ("open version file error", module "update", log and echo).
#pragma once

#include <cstddef>
#include <mutex>

namespace upd {
inline constexpr size_t kVersionSize = 128;  // PubVersion, NewPubVersion, InnerVersion, BoardType, UbootVersion
inline constexpr size_t kBuildDateSize = 11;
inline constexpr size_t kBuildTimeSize = 9;
inline constexpr const char* kUnknown = "Unknown";
}  // namespace upd

// The fixed command lines that read the kernel files (upd::path::kProcBoardType,
// kProcUbootRev, kProcCmdline) through the system's "cat".
namespace upd::sys {
inline constexpr const char* kCatBoardType = "cat /proc/board_type";
inline constexpr const char* kCatUbootRev = "cat /proc/uboot_rev";
inline constexpr const char* kCatCmdline = "cat /proc/cmdline";
inline constexpr size_t kCmdLineSize = 256;  // a first line is read as at most 255 characters
}  // namespace upd::sys

struct VERSION_INFO_S {
  char PubVersion[upd::kVersionSize];
  char NewPubVersion[upd::kVersionSize];
  char InnerVersion[upd::kVersionSize];
  char BuildDate[upd::kBuildDateSize];
  char BuildTime[upd::kBuildTimeSize];
  char BoardType[upd::kVersionSize];
  char UbootVersion[upd::kVersionSize];
};

// Reads "/.version" (or the given file). Buffers have the sizes above. 0, or -1
// when the file cannot be opened (the three versions then hold "Unknown").
// Keys missing from the file leave their buffer as the caller set it.
int UPDATE_ReadVersionFile(char* pszPubVersion, char* pszNewPubVersion, char* pszInnerVersion, char* pszBuildDate,
                           char* pszBuildTime);
int UPDATE_ReadVersionFileWith(const char* pszPath, char* pszPubVersion, char* pszNewPubVersion, char* pszInnerVersion,
                               char* pszBuildDate, char* pszBuildTime);

// First line of /proc/board_type or /proc/uboot_rev through a "cat" pipe,
// without its last character; 0, or -1 with "Unknown" stored (128-byte buffer).
int UPDATE_GetBoardType(char* pszBoardType);
int UPDATE_GetUbootVersion(char* pszUbootVersion);

// The same reading for any fixed command line: its first output line, at most
// 255 characters, without the last character, cut to `size` - 1. 0, or -1 with
// "Unknown" stored when the pipe cannot be started or gives no line.
namespace upd {
int ReadCmdFirstLine(const char* pszCmd, char* pszOut, size_t size);
}  // namespace upd

// The raw first output line of a fixed command line (line break kept), at most
// `size` - 1 characters: 0, or -1 with an empty text when the pipe cannot be
// started or gives no line. No message.
namespace upd {
int ReadCmdRawLine(const char* pszCmd, char* pszOut, size_t size);
}  // namespace upd

// The whole kernel command line (upd::path::kProcCmdline read directly, not
// cut to a first line of 255 characters), NUL-terminated and cut to `size` - 1:
// 0, or -1 with an empty text when it cannot be read. No message.
namespace upd {
[[nodiscard]] int ReadKernelCmdline(char* pszOut, size_t size);
}  // namespace upd

// 0 when the kernel command line contains the file system's name, else -1.
int UPDATE_IsRootfsYaffs2();
int UPDATE_IsRootfsJffs2();
int UPDATE_IsRootfsSquashfs();

// The probes' cores: 0 when the first line (at most 255 characters) of the
// command's output contains pszFsName anywhere; -1 when it does not, when no
// line can be read, or when the pipe cannot be started.
namespace upd {
int ProbeRootfsWith(const char* pszCmd, const char* pszFsName);
// 0 when the given kernel command line text contains pszFsName, else -1.
int CmdlineNamesFs(const char* pszCmdline, const char* pszFsName);
}  // namespace upd

// A first line kept for the probes that follow: the kernel's command line
// cannot change while it runs, so the three probes of each flash write and
// those of the installation share one read per run. A read that gives no
// line is not kept; the next probe tries again.
struct CMDLINE_MEMO_S {
  std::mutex mtx;
  bool bRead = false;
  char szLine[upd::sys::kCmdLineSize] = {};
};
// upd::ProbeRootfsWith through the memo.
namespace upd {
int ProbeRootfsMemo(CMDLINE_MEMO_S* pstMemo, const char* pszCmd, const char* pszFsName);
}  // namespace upd

// Appends ".YYMMDD" from a "year-month-day" build date to NewPubVersion
// (a 128-byte buffer): year modulo 100, month and day read as unsigned 8-bit
// numbers, unreadable numbers as 0 (so an empty date gives ".000000").
void UPDATE_AppendBuildDate(const char* pszBuildDate, char* pszNewPubVersion);
