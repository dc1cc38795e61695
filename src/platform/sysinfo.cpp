// SPDX-License-Identifier: Apache-2.0
// System information readers: the version file, the first line of a fixed
// command (board type, boot-loader version, kernel command line), the root
// file system probes and the build-date suffix. Only the version-file reader
// reports anything; the others answer by their result.
#include "platform/sysinfo.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/guards.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr const char* kMod = "update";
constexpr size_t kVersionLineSize = 128;  // version-file lines of at most 127 characters
constexpr size_t kSuffixSize = 10;        // ".YYMMDD" and at most 9 characters

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Copies the next blank-delimited word of *ppszText into the field (cut to
// it, empty when there is none) and moves *ppszText past the word.
void TakeWord(const char** ppszText, char* pszField, size_t size) {
  const char* p = *ppszText;
  while (*p != '\0' && IsBlank(*p)) ++p;
  const char* pStart = p;
  while (*p != '\0' && !IsBlank(*p)) ++p;
  size_t ulLen = static_cast<size_t>(p - pStart);
  if (ulLen > size - 1) ulLen = size - 1;
  memcpy(pszField, pStart, ulLen);
  memset(pszField + ulLen, 0, size - ulLen);
  *ppszText = p;
}

bool StartsWith(const char* pszLine, const char* pszKey) { return strncmp(pszLine, pszKey, strlen(pszKey)) == 0; }

// One line (or a 127-character piece of a longer one) of the version file.
void ParseVersionLine(const char* pszLine, VERSION_INFO_S* pstOut, bool abSeen[4]) {
  static constexpr struct {
    const char* pszKey;
    int iField;  // 0 Pub, 1 NewPub, 2 Inner, 3 Build
  } kKeys[] = {{"PUB:", 0}, {"NEW:", 1}, {"INN:", 2}, {"BUILD:", 3}};

  for (const auto& stKey : kKeys) {
    if (!StartsWith(pszLine, stKey.pszKey)) continue;
    const char* p = pszLine + strlen(stKey.pszKey);
    switch (stKey.iField) {
      case 0:
        TakeWord(&p, pstOut->PubVersion, sizeof(pstOut->PubVersion));
        break;
      case 1:
        TakeWord(&p, pstOut->NewPubVersion, sizeof(pstOut->NewPubVersion));
        break;
      case 2:
        TakeWord(&p, pstOut->InnerVersion, sizeof(pstOut->InnerVersion));
        break;
      default:
        TakeWord(&p, pstOut->BuildDate, sizeof(pstOut->BuildDate));
        TakeWord(&p, pstOut->BuildTime, sizeof(pstOut->BuildTime));
        break;
    }
    abSeen[stKey.iField] = true;
    return;
  }
}

}  // namespace

int UPDATE_ReadVersionFileWith(const char* pszPath, char* pszPubVersion, char* pszNewPubVersion, char* pszInnerVersion,
                               char* pszBuildDate, char* pszBuildTime) {
  upd::FilePtr pFile(fopen(pszPath, "r"));
  if (!pFile) {
    UPD_LOG_ECHO(kMod, "open version file error");
    upd::CopyField(pszPubVersion, upd::kVersionSize, upd::kUnknown);
    upd::CopyField(pszNewPubVersion, upd::kVersionSize, upd::kUnknown);
    upd::CopyField(pszInnerVersion, upd::kVersionSize, upd::kUnknown);
    return -1;
  }

  // Parse into a scratch record, then copy back only the keys that were seen,
  // so a missing key leaves the caller's value untouched.
  VERSION_INFO_S stRead{};
  bool abSeen[4] = {false, false, false, false};
  char szLine[kVersionLineSize];
  while (fgets(szLine, sizeof(szLine), pFile.get()) != nullptr) ParseVersionLine(szLine, &stRead, abSeen);

  if (abSeen[0]) upd::CopyField(pszPubVersion, upd::kVersionSize, stRead.PubVersion);
  if (abSeen[1]) upd::CopyField(pszNewPubVersion, upd::kVersionSize, stRead.NewPubVersion);
  if (abSeen[2]) upd::CopyField(pszInnerVersion, upd::kVersionSize, stRead.InnerVersion);
  if (abSeen[3]) {
    upd::CopyField(pszBuildDate, upd::kBuildDateSize, stRead.BuildDate);
    upd::CopyField(pszBuildTime, upd::kBuildTimeSize, stRead.BuildTime);
  }
  return 0;
}

int UPDATE_ReadVersionFile(char* pszPubVersion, char* pszNewPubVersion, char* pszInnerVersion, char* pszBuildDate,
                           char* pszBuildTime) {
  return UPDATE_ReadVersionFileWith(upd::path::kVersionFile, pszPubVersion, pszNewPubVersion, pszInnerVersion,
                                    pszBuildDate, pszBuildTime);
}

int upd::ReadCmdRawLine(const char* pszCmd, char* pszOut, size_t size) {
  if (size == 0) return -1;
  pszOut[0] = '\0';
  upd::PipePtr pPipe(popen(pszCmd, "r"));
  if (!pPipe) return -1;
  if (fgets(pszOut, static_cast<int>(size), pPipe.get()) == nullptr) {
    pszOut[0] = '\0';
    return -1;
  }
  return 0;
}

int upd::ReadCmdFirstLine(const char* pszCmd, char* pszOut, size_t size) {
  char szLine[upd::sys::kCmdLineSize];
  if (upd::ReadCmdRawLine(pszCmd, szLine, sizeof(szLine)) != 0) {
    upd::CopyField(pszOut, size, upd::kUnknown);
    return -1;
  }
  // The last character is the line break that ends the line; a line without
  // one loses its last character all the same. A line that starts with a NUL
  // reads as empty and has nothing to lose.
  const size_t ulLen = strlen(szLine);
  if (ulLen > 0) szLine[ulLen - 1] = '\0';
  upd::CopyField(pszOut, size, szLine);
  return 0;
}

int UPDATE_GetBoardType(char* pszBoardType) {
  return upd::ReadCmdFirstLine(upd::sys::kCatBoardType, pszBoardType, upd::kVersionSize);
}

int UPDATE_GetUbootVersion(char* pszUbootVersion) {
  return upd::ReadCmdFirstLine(upd::sys::kCatUbootRev, pszUbootVersion, upd::kVersionSize);
}

int upd::CmdlineNamesFs(const char* pszCmdline, const char* pszFsName) {
  return strstr(pszCmdline, pszFsName) != nullptr ? 0 : -1;
}

int upd::ProbeRootfsWith(const char* pszCmd, const char* pszFsName) {
  char szLine[upd::sys::kCmdLineSize];
  if (upd::ReadCmdRawLine(pszCmd, szLine, sizeof(szLine)) != 0) return -1;
  return upd::CmdlineNamesFs(szLine, pszFsName);
}

int upd::ProbeRootfsMemo(CMDLINE_MEMO_S* pstMemo, const char* pszCmd, const char* pszFsName) {
  std::lock_guard<std::mutex> guard(pstMemo->mtx);
  if (!pstMemo->bRead) {
    if (upd::ReadCmdRawLine(pszCmd, pstMemo->szLine, sizeof(pstMemo->szLine)) != 0) return -1;
    pstMemo->bRead = true;
  }
  return upd::CmdlineNamesFs(pstMemo->szLine, pszFsName);
}

namespace {
CMDLINE_MEMO_S g_stCmdline;  // the running kernel's, for this run
}  // namespace

int UPDATE_IsRootfsYaffs2() { return upd::ProbeRootfsMemo(&g_stCmdline, upd::sys::kCatCmdline, "yaffs2"); }
int UPDATE_IsRootfsJffs2() { return upd::ProbeRootfsMemo(&g_stCmdline, upd::sys::kCatCmdline, "jffs2"); }
int UPDATE_IsRootfsSquashfs() { return upd::ProbeRootfsMemo(&g_stCmdline, upd::sys::kCatCmdline, "squashfs"); }

void UPDATE_AppendBuildDate(const char* pszBuildDate, char* pszNewPubVersion) {
  int iYear = 0;
  unsigned char ucMonth = 0;
  unsigned char ucDay = 0;
  // Fields that cannot be read stay 0.
  (void)sscanf(pszBuildDate, "%d-%hhu-%hhu", &iYear, &ucMonth, &ucDay);
  char szSuffix[kSuffixSize];
  snprintf(szSuffix, sizeof(szSuffix), ".%02d%02hhu%02hhu", iYear % 100, ucMonth, ucDay);
  upd::AppendField(pszNewPubVersion, upd::kVersionSize, szSuffix);
}

int upd::ReadKernelCmdline(char* pszOut, size_t size) {
  if (size == 0) return -1;
  pszOut[0] = '\0';
  FILE* pFile = fopen(upd::path::kProcCmdline, "re");
  if (pFile == nullptr) return -1;
  const size_t ulRead = fread(pszOut, 1, size - 1, pFile);
  const bool bFailed = ferror(pFile) != 0;
  fclose(pFile);
  pszOut[bFailed ? 0 : ulRead] = '\0';
  return bFailed ? -1 : 0;
}
