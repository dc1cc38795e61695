// System information of the running recorder: the version file, the board
// type and boot-loader revision, and the root file system type named on the
// kernel command line. Readers fall back to the documented defaults and report
// failure by their result; only the version-file reader prints a message
// ("open version file error", module "update", log and echo).
#pragma once

#include <cstddef>

namespace upd {
inline constexpr size_t kVersionSize = 128;    // PubVersion, NewPubVersion, InnerVersion, BoardType, UbootVersion
inline constexpr size_t kBuildDateSize = 11;
inline constexpr size_t kBuildTimeSize = 9;
inline constexpr const char* kUnknown = "Unknown";
}  // namespace upd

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
int UPDATE_ReadVersionFile(char* pszPubVersion, char* pszNewPubVersion, char* pszInnerVersion,
                           char* pszBuildDate, char* pszBuildTime);
int UPDATE_ReadVersionFileAt(const char* pszPath, char* pszPubVersion, char* pszNewPubVersion,
                             char* pszInnerVersion, char* pszBuildDate, char* pszBuildTime);

// First line of /proc/board_type or /proc/uboot_rev through a "cat" pipe,
// without its last character; 0, or -1 with "Unknown" stored (128-byte buffer).
int UPDATE_GetBoardType(char* pszBoardType);
int UPDATE_GetUbootVersion(char* pszUbootVersion);

// The same reading for any fixed command line: its first output line, at most
// 255 characters, without the last character, cut to `size` - 1.
int UPDATE_ReadCmdFirstLine(const char* pszCmd, char* pszOut, size_t size);

// 0 when the kernel command line contains the file system's name, else -1.
int UPDATE_IsRootfsYaffs2();
int UPDATE_IsRootfsJffs2();
int UPDATE_IsRootfsSquashfs();

// Appends ".YYMMDD" from a "year-month-day" build date to NewPubVersion
// (a 128-byte buffer).
void UPDATE_AppendBuildDate(const char* pszBuildDate, char* pszNewPubVersion);
