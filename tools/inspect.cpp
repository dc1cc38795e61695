// SPDX-License-Identifier: Apache-2.0
// Describing an update package: what a device would read from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "package/crc.h"
#include "package/package.h"
#include "package/version.h"
#include "packager.h"
#include "platform/guards.h"
#include "signing.h"

namespace {

// The head area, zero-filled past the end of a short file.
int ReadHeadArea(int fd, unsigned char* pucHead) {
  memset(pucHead, 0, upd::kHeadAreaSize);
  size_t ulGot = 0;
  while (ulGot < upd::kHeadAreaSize) {
    ssize_t lRead = upd::PreadRetry(fd, pucHead + ulGot, upd::kHeadAreaSize - ulGot, static_cast<off_t>(ulGot));
    if (lRead < 0) return -1;
    if (lRead == 0) break;
    ulGot += static_cast<size_t>(lRead);
  }
  return 0;
}

void PrintHead(const PACKAGE_HEAD_S& stHead, FILE* pOut, PACKAGE_HEAD_INFO_S* pstInfo) {
  char szText[upd::kHeadInfoSize + 1] = {};
  memcpy(szText, stHead.szHeadInfo, upd::kHeadInfoSize);
  fprintf(pOut, "head text: \"%s\"\n", szText);
  upd::SplitHeadInfo(szText, pstInfo);
  fprintf(pOut, "  InnerVersion: %s\n", pstInfo->InnerVersion);
  fprintf(pOut, "  field 1:      %s\n", pstInfo->szField1);
  fprintf(pOut, "  PubVersion:   %s\n", pstInfo->PubVersion);
  if (pstInfo->iFields == 4) {
    fprintf(pOut, "  crcSum:       %s (%u)\n", pstInfo->szCrcSum, pstInfo->ulCrcSum);
  } else {
    fprintf(pOut, "  crcSum:       missing (devices expect 0)\n");
  }
}

void PrintBoards(const PACKAGE_HEAD_S& stHead, FILE* pOut) {
  std::string strList(stHead.szCompatList, strnlen(stHead.szCompatList, upd::kCompatListSize));
  fprintf(pOut, "compatible boards:\n");
  size_t ulNames = 0;
  size_t ulStart = 0;
  while (ulStart <= strList.size()) {
    size_t ulEnd = strList.find('$', ulStart);
    if (ulEnd == std::string::npos) ulEnd = strList.size();
    std::string strName = strList.substr(ulStart, ulEnd - ulStart);
    ulStart = ulEnd + 1;
    if (strName.empty()) continue;
    ++ulNames;
    fprintf(pOut, "  %s%s\n", strName.c_str(), ulNames > upd::kMaxBoardNames ? "  (beyond 64: not consulted)" : "");
  }
  if (ulNames == 0) fprintf(pOut, "  (none: no device accepts this package)\n");
}

void PrintTable(const PACKAGE_TABLE_S& stTable, off_t llFileSize, FILE* pOut) {
  fprintf(pOut, "sub-image table (%u entries):\n", stTable.ulSubImageCount);
  fprintf(pOut, "  %-4s %-24s %10s %10s %10s\n", "pos", "name", "length", "offset", "flash");
  for (uint32_t i = 0; i < stTable.ulSubImageCount; ++i) {
    const PACKAGE_FILE_S& st = upd::GetSubImage(stTable, i);
    if (st.FileLength == 0) {
      fprintf(pOut, "  %-4u (absent)\n", i);
      continue;
    }
    char szName[upd::kFileNameSize + 1] = {};
    memcpy(szName, st.FileName, upd::kFileNameSize);
    const char* pszNote = "";
    if (st.FileOffset < upd::kHeadAreaSize) {
      pszNote = "  (starts inside the head area: not covered by the checksum)";
    } else if (static_cast<long long>(st.FileOffset) + st.FileLength > static_cast<long long>(llFileSize)) {
      pszNote = "  (reaches past the end of the file)";
    }
    fprintf(pOut, "  %-4u %-24s %10u %10u 0x%08x%s\n", i, szName, st.FileLength, st.FileOffset, st.FlashOffset,
            pszNote);
  }
}

}  // namespace

int PKG_Inspect(const char* pszPath, FILE* pOut) {
  upd::FdGuard fd(open(pszPath, O_RDONLY | O_CLOEXEC));
  struct stat stStat {};
  unsigned char aucHead[upd::kHeadAreaSize];
  if (!fd.Valid() || fstat(fd.Get(), &stStat) != 0 || ReadHeadArea(fd.Get(), aucHead) != 0) {
    fprintf(stderr, "mkpackage: cannot read %s: %s\n", pszPath, strerror(errno));
    return 2;
  }
  PACKAGE_HEAD_S stHead;
  upd::DecodeHead(aucHead, &stHead);
  PACKAGE_HEAD_INFO_S stInfo;
  PrintHead(stHead, pOut, &stInfo);
  PrintBoards(stHead, pOut);
  fflush(pOut);
  // The table as a device reads it (the reader reports its own count).
  PACKAGE_TABLE_S stTable;
  if (UPDATE_GetFileStruct(pszPath, &stTable) != 0) {
    fprintf(stderr, "mkpackage: %s has no readable sub-image table\n", pszPath);
    return 2;
  }
  PrintTable(stTable, stStat.st_size, pOut);
  uint32_t ulCrc = 0;
  if (UPDATE_CountFileCrc(fd.Get(), &ulCrc) != 0) {
    fprintf(stderr, "mkpackage: cannot checksum %s\n", pszPath);
    return 2;
  }
  PKG_InspectSignature(fd.Get(), pOut);
  const uint32_t ulExpect = stInfo.iFields == 4 ? stInfo.ulCrcSum : 0;
  const bool bMatch = ulCrc == ulExpect;
  fprintf(pOut, "package checksum: %u (0x%08x), head text expects %u: %s\n", ulCrc, ulCrc, ulExpect,
          bMatch ? "match" : "MISMATCH");
  return bMatch ? 0 : 1;
}
