// SPDX-License-Identifier: Apache-2.0
// Describing an update package: what a device would read from it. The
// package is read once into a description, then printed as text or JSON.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "json.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/version.h"
#include "packager.h"
#include "platform/guards.h"
#include "signing.h"

namespace {

// Everything inspect reports of one package.
struct INSPECT_S {
  // Taken from fstat; the table entries are compared with it to find those that reach past the
  // end.
  off_t llSize = 0;
  std::string strHeadText;  // up to its first NUL
  PACKAGE_HEAD_INFO_S stInfo{};
  std::vector<std::string> vstrBoards;
  PACKAGE_TABLE_S stTable;
  PKG_SIG_INFO_S stSig;
  uint32_t ulCrc = 0;
  uint32_t ulExpect = 0;  // the head text's crcSum, 0 when it has none
};

// The head area, zero-filled past the end of a short file.
int ReadHeadArea(int fd, unsigned char* pucHead) {
  // Clearing the area first is what lets a short file be decoded: the bytes it lacks read as zero
  // and the function still returns 0.
  memset(pucHead, 0, upd::kHeadAreaSize);
  size_t ulGot = 0;
  // A read may return fewer bytes than asked for, so the loop continues from ulGot until the area
  // is full or the file ends. Only a read error gives -1.
  while (ulGot < upd::kHeadAreaSize) {
    ssize_t lRead = upd::PreadRetry(fd, pucHead + ulGot, upd::kHeadAreaSize - ulGot, static_cast<off_t>(ulGot));
    if (lRead < 0) return -1;
    if (lRead == 0) break;
    ulGot += static_cast<size_t>(lRead);
  }
  return 0;
}

void TakeHead(const PACKAGE_HEAD_S& stHead, INSPECT_S* pst) {
  // The extra byte guarantees a terminator, because the text in the head may fill its field
  // without one.
  char szText[upd::kHeadInfoSize + 1] = {};
  memcpy(szText, stHead.szHeadInfo, upd::kHeadInfoSize);
  // The text is copied before the buffer goes to SplitHeadInfo, so the report shows it as the
  // package has it, whatever the split does to the buffer.
  pst->strHeadText = szText;
  upd::SplitHeadInfo(szText, &pst->stInfo);
  // The checksum counts only when all four fields were found. Otherwise 0 is expected, and the
  // package matches only if its computed checksum is 0.
  pst->ulExpect = pst->stInfo.iFields == 4 ? pst->stInfo.ulCrcSum : 0;
  const std::string strList(stHead.szCompatList, strnlen(stHead.szCompatList, upd::kCompatListSize));
  // Splits at '$' and drops empty names: "A$$B" gives A and B. When no separator is left, ulEnd is
  // the size and ulStart becomes size + 1, which ends the loop. An empty list passes through once
  // and adds nothing.
  for (size_t ulStart = 0; ulStart <= strList.size();) {
    size_t ulEnd = strList.find('$', ulStart);
    if (ulEnd == std::string::npos) ulEnd = strList.size();
    if (ulEnd > ulStart) pst->vstrBoards.push_back(strList.substr(ulStart, ulEnd - ulStart));
    ulStart = ulEnd + 1;
  }
}

// The device's table reader echoes its count on standard output; a JSON
// document there must stay whole, so the echo goes to /dev/null meanwhile.
class QuietStdout {
 public:
  explicit QuietStdout(bool bQuiet) {
    if (!bQuiet) return;
    // Text already buffered belongs to the real standard output, so it has to leave before the
    // descriptor is switched.
    fflush(stdout);
    m_iSaved = dup(STDOUT_FILENO);
    // This descriptor closes when the constructor ends; standard output keeps its own duplicate of
    // /dev/null.
    upd::FdGuard fdNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    // If any step fails, standard output is put back and the reader's echo stays visible. Without
    // a saved descriptor there is nothing to undo.
    if (m_iSaved < 0 || !fdNull.Valid() || dup2(fdNull.Get(), STDOUT_FILENO) < 0) Restore();
  }
  ~QuietStdout() { Restore(); }
  // A copy would hold the same saved descriptor and restore and close it a second time.
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  void Restore() {
    if (m_iSaved < 0) return;
    // Flushing comes before the switch back, while the descriptor still leads to /dev/null. The
    // other way round, the buffered echo would land in the JSON output.
    fflush(stdout);
    dup2(m_iSaved, STDOUT_FILENO);
    close(m_iSaved);
    // The -1 makes a second call harmless, as when the constructor has already restored and the
    // destructor runs later.
    m_iSaved = -1;
  }
  int m_iSaved = -1;
};

// ---- Text ---------------------------------------------------------------------

void PrintHead(const INSPECT_S& st, FILE* pOut) {
  fprintf(pOut, "head text: \"%s\"\n", st.strHeadText.c_str());
  fprintf(pOut, "  InnerVersion: %s\n", st.stInfo.InnerVersion);
  fprintf(pOut, "  field 1:      %s\n", st.stInfo.szField1);
  fprintf(pOut, "  PubVersion:   %s\n", st.stInfo.PubVersion);
  if (st.stInfo.iFields == 4) {
    fprintf(pOut, "  crcSum:       %s (%u)\n", st.stInfo.szCrcSum, st.stInfo.ulCrcSum);
  } else {
    fprintf(pOut, "  crcSum:       missing (devices expect 0)\n");
  }
}

void PrintBoards(const INSPECT_S& st, FILE* pOut) {
  fprintf(pOut, "compatible boards:\n");
  for (size_t i = 0; i < st.vstrBoards.size(); ++i) {
    fprintf(pOut, "  %s%s\n", st.vstrBoards[i].c_str(), i >= upd::kMaxBoardNames ? "  (beyond 64: not consulted)" : "");
  }
  if (st.vstrBoards.empty()) fprintf(pOut, "  (none: no device accepts this package)\n");
}

bool StartsInHead(const PACKAGE_FILE_S& st) { return st.FileOffset < upd::kHeadAreaSize; }
bool PastEnd(const PACKAGE_FILE_S& st, off_t llSize) {
  // The sum is formed in 64 bits: in 32 bits an offset of 0xffffff00 plus a length of 0x200 would
  // wrap to 0x100 and look as if it fitted. An entry that ends exactly at the file size is not
  // past the end.
  return static_cast<long long>(st.FileOffset) + st.FileLength > static_cast<long long>(llSize);
}

void PrintTable(const INSPECT_S& st, FILE* pOut) {
  fprintf(pOut, "sub-image table (%u entries):\n", st.stTable.ulSubImageCount);
  fprintf(pOut, "  %-4s %-24s %10s %10s %10s\n", "pos", "name", "length", "offset", "flash");
  for (uint32_t i = 0; i < st.stTable.ulSubImageCount; ++i) {
    const PACKAGE_FILE_S& stEntry = upd::GetSubImage(st.stTable, i);
    // A zero length marks an entry as absent, but its position is still printed, so the numbers of
    // later entries do not shift.
    if (stEntry.FileLength == 0) {
      fprintf(pOut, "  %-4u (absent)\n", i);
      continue;
    }
    char szName[upd::kFileNameSize + 1] = {};
    memcpy(szName, stEntry.FileName, upd::kFileNameSize);
    const char* pszNote = "";
    // The text shows one note at most, with the head area taking precedence. The JSON form reports
    // the two conditions separately.
    if (StartsInHead(stEntry)) {
      pszNote = "  (starts inside the head area: not covered by the checksum)";
    } else if (PastEnd(stEntry, st.llSize)) {
      pszNote = "  (reaches past the end of the file)";
    }
    fprintf(pOut, "  %-4u %-24s %10u %10u 0x%08x%s\n", i, szName, stEntry.FileLength, stEntry.FileOffset,
            stEntry.FlashOffset, pszNote);
  }
}

void PrintChecksum(const INSPECT_S& st, FILE* pOut) {
  fprintf(pOut, "package checksum: %u (0x%08x), head text expects %u: %s\n", st.ulCrc, st.ulCrc, st.ulExpect,
          st.ulCrc == st.ulExpect ? "match" : "MISMATCH");
}

// ---- JSON ---------------------------------------------------------------------

std::string HeadJson(const INSPECT_S& st) {
  // Without a fourth field both checksum members are null, which keeps a missing value apart from
  // a written 0.
  const bool bCrc = st.stInfo.iFields == 4;
  return pkg::JsonObject()
      .AddText("text", st.strHeadText)
      .AddText("inner_version", st.stInfo.InnerVersion)
      .AddText("field1", st.stInfo.szField1)
      .AddText("pub_version", st.stInfo.PubVersion)
      .Add("crc_sum", bCrc ? pkg::JsonQuote(st.stInfo.szCrcSum) : "null")
      .Add("crc_sum_value", bCrc ? pkg::JsonNumber(st.stInfo.ulCrcSum) : "null")
      .Done();
}

std::string BoardsJson(const INSPECT_S& st) {
  std::string str = "[";
  for (size_t i = 0; i < st.vstrBoards.size(); ++i) {
    str += (i == 0 ? "" : ", ") + pkg::JsonObject()
                                      .AddText("name", st.vstrBoards[i])
                                      .Add("consulted", pkg::JsonBool(i < upd::kMaxBoardNames))
                                      .Done();
  }
  return str + "]";
}

// Every entry up to the count, absent ones included.
std::string TableJson(const INSPECT_S& st) {
  std::string str = "[";
  for (uint32_t i = 0; i < st.stTable.ulSubImageCount; ++i) {
    const PACKAGE_FILE_S& stEntry = upd::GetSubImage(st.stTable, i);
    // An absent entry must not be flagged: with an offset of 0, for instance, it would otherwise
    // count as starting in the head area.
    const bool bPresent = stEntry.FileLength != 0;
    str += (i == 0 ? "" : ", ") +
           pkg::JsonObject()
               .Add("pos", pkg::JsonNumber(i))
               .Add("present", pkg::JsonBool(bPresent))
               .AddText("name", std::string(stEntry.FileName, strnlen(stEntry.FileName, upd::kFileNameSize)))
               .Add("length", pkg::JsonNumber(stEntry.FileLength))
               .Add("offset", pkg::JsonNumber(stEntry.FileOffset))
               .Add("flash_offset", pkg::JsonNumber(stEntry.FlashOffset))
               .Add("starts_in_head_area", pkg::JsonBool(bPresent && StartsInHead(stEntry)))
               .Add("past_end_of_file", pkg::JsonBool(bPresent && PastEnd(stEntry, st.llSize)))
               .Done();
  }
  return str + "]";
}

void PrintJson(const char* pszPath, const INSPECT_S& st, FILE* pOut) {
  // Nested objects are built as finished text first and then added unquoted with Add; AddText is
  // for plain strings.
  const std::string strTable =
      pkg::JsonObject().Add("count", pkg::JsonNumber(st.stTable.ulSubImageCount)).Add("entries", TableJson(st)).Done();
  const std::string strChecksum = pkg::JsonObject()
                                      .Add("computed", pkg::JsonNumber(st.ulCrc))
                                      .Add("expected", pkg::JsonNumber(st.ulExpect))
                                      .Add("match", pkg::JsonBool(st.ulCrc == st.ulExpect))
                                      .Done();
  fprintf(pOut, "%s\n",
          pkg::JsonObject()
              .AddText("file", pszPath)
              .Add("size", pkg::JsonNumber(static_cast<uint64_t>(st.llSize)))
              .Add("head", HeadJson(st))
              .Add("boards", BoardsJson(st))
              .Add("table", strTable)
              .Add("signature", PKG_SignatureJson(st.stSig))
              .Add("checksum", strChecksum)
              .Done()
              .c_str());
}

}  // namespace

// Returns 0 when the checksum matches, 1 when it does not and 2 when the package cannot be read or
// has no usable table. The signature is reported but has no part in the result.
int PKG_Inspect(const char* pszPath, bool bJson, FILE* pOut) {
  upd::FdGuard fd(open(pszPath, O_RDONLY | O_CLOEXEC));
  struct stat stStat {};
  unsigned char aucHead[upd::kHeadAreaSize];
  // The checks run from left to right and stop at the first failure, so errno still describes the
  // step that failed.
  if (!fd.Valid() || fstat(fd.Get(), &stStat) != 0 || ReadHeadArea(fd.Get(), aucHead) != 0) {
    fprintf(stderr, "mkpackage: cannot read %s: %s\n", pszPath, strerror(errno));
    return 2;
  }
  INSPECT_S st;
  st.llSize = stStat.st_size;
  PACKAGE_HEAD_S stHead;
  upd::DecodeHead(aucHead, &stHead);
  TakeHead(stHead, &st);
  // The text form prints as it goes, so head and boards are shown even if the table turns out
  // unreadable. JSON is printed only at the end, so a failure leaves no partial document.
  if (!bJson) {
    PrintHead(st, pOut);
    PrintBoards(st, pOut);
    // The table reader writes its count to standard output itself; flushing here keeps the head
    // and board lines in front of it.
    fflush(pOut);
  }
  // The table as a device reads it (the reader reports its own count).
  int iTable = 0;
  {
    // The inner block ends the redirection right after the reader, before anything else is
    // printed.
    QuietStdout quiet(bJson);
    iTable = UPDATE_GetFileStruct(pszPath, &st.stTable);
  }
  if (iTable != 0) {
    fprintf(stderr, "mkpackage: %s has no readable sub-image table\n", pszPath);
    return 2;
  }
  if (!bJson) PrintTable(st, pOut);
  if (UPDATE_CountFileCrc(fd.Get(), &st.ulCrc) != 0) {
    fprintf(stderr, "mkpackage: cannot checksum %s\n", pszPath);
    return 2;
  }
  PKG_ReadSignature(fd.Get(), &st.stSig);
  if (bJson) {
    PrintJson(pszPath, st, pOut);
  } else {
    PKG_PrintSignature(st.stSig, pOut);
    PrintChecksum(st, pOut);
  }
  return st.ulCrc == st.ulExpect ? 0 : 1;
}
