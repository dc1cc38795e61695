// SPDX-License-Identifier: Apache-2.0
// Building and inspecting update packages (see packager.h).
#include "packager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "package/aligned_buffer.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/version.h"
#include "platform/guards.h"
#include "platform/text.h"

namespace {

// Builds a package in two phases: the request is checked and laid out before any file is created,
// then the content goes to a temporary file that is renamed over the output. LayoutImages records
// each image's length and offset, and CopyImage later holds the bytes it reads against that
// length. The head is written last because it carries the checksum of the payloads. The temporary
// path is a global that the signal handler reads, so one process can run only one build at a time.
// Errno must be called straight after the failing call, before errno changes.
std::string Errno(const std::string& strWhat) { return strWhat + ": " + strerror(errno); }

// The temporary package being written, removed if the tool is interrupted.
char g_szTempPath[4096];

void RemoveTempOnSignal(int iSig) {
  // An empty path means that no build is under way. Restoring the default action and raising the
  // signal again lets the process end by that signal, so its parent sees an interruption and not a
  // normal exit.
  if (g_szTempPath[0] != '\0') unlink(g_szTempPath);
  signal(iSig, SIG_DFL);
  raise(iSig);
}

// Head text fields: each must be free of "$" and fit what devices read.
int CheckField(const char* pszOption, const std::string& strValue, size_t ulMax, std::string* pstrErr) {
  // A "$" inside a value would shift the fields after it: inner "1$2", an empty field1 and pub "3"
  // give "1$2$$3", where field 1 reads "2" and field 2 is empty.
  if (strValue.find('$') != std::string::npos) {
    *pstrErr = std::string(pszOption) + " \"" + strValue + "\" contains \"$\", which separates the head text's fields";
    return -1;
  }
  if (strValue.size() > ulMax) {
    *pstrErr = std::string(pszOption) + " is " + std::to_string(strValue.size()) + " characters; devices read " +
               std::to_string(ulMax);
    return -1;
  }
  return 0;
}

int CheckTexts(const PKG_BUILD_S& st, FILE* pWarn, std::string* pstrErr) {
  // The checksum text is looked at only when it will be written. Its limit here is a loose one;
  // the length that counts is that of the whole head text, tested in PKG_Build.
  if (CheckField("--inner", st.strInner, upd::kVerTextLen, pstrErr) != 0 ||
      CheckField("--field1", st.strField1, upd::kField1Len, pstrErr) != 0 ||
      CheckField("--pub", st.strPub, upd::kVerTextLen, pstrErr) != 0 ||
      (st.bCrcOverride && CheckField("--crc-sum", st.strCrcSum, upd::kHeadInfoSize, pstrErr) != 0)) {
    return -1;
  }
  char szValue[upd::kVerValueSize], szType[upd::kVerTypeSize];
  int iC = 0;
  // A public version ending in 'T' is not parsed and gets no warning. The test for empty comes
  // first because back() needs at least one character.
  const bool bTest = !st.strPub.empty() && st.strPub.back() == 'T';
  // Only the result of ver_parse is used; the buffers are there because it needs somewhere to
  // write. A version that does not parse gives a warning, and the build goes on.
  if (!bTest && ver_parse(st.strPub.c_str(), szValue, szType, &iC) == 0) {
    fprintf(pWarn, "mkpackage: warning: --pub \"%s\" is not a valid version; devices install it only when forced\n",
            st.strPub.c_str());
  }
  return 0;
}

int CheckBoards(const PKG_BUILD_S& st, FILE* pWarn, std::string* pstrErr) {
  if (st.vstrBoards.empty()) {
    *pstrErr = "at least one --board is needed: devices install only packages that list their board";
    return -1;
  }
  if (st.vstrBoards.size() > upd::kMaxBoardNames) {
    *pstrErr = std::to_string(st.vstrBoards.size()) + " board names given; devices consult only the first " +
               std::to_string(upd::kMaxBoardNames);
    return -1;
  }
  size_t ulTotal = 0;
  for (const std::string& strName : st.vstrBoards) {
    // An empty name would also upset the joining in WriteContents, which leaves out the separator
    // as long as the list is still empty.
    if (strName.empty() || strName.find('$') != std::string::npos) {
      *pstrErr = "board name \"" + strName + "\" is empty or contains \"$\"";
      return -1;
    }
    if (strName.size() > upd::kBoardNameLen) {
      fprintf(pWarn, "mkpackage: warning: board name \"%s\" is compared in its first %zu characters only\n",
              strName.c_str(), upd::kBoardNameLen);
    }
    // Counts the list as it will be joined, with one "$" before each name but the first: "AB" and
    // "CDE" give 2 + 1 + 3 = 6, the length of "AB$CDE". This has to stay in step with the loop in
    // WriteContents.
    ulTotal += strName.size() + (ulTotal ? 1 : 0);
  }
  if (ulTotal > upd::kCompatListSize - 1) {
    *pstrErr = "the compatible board list is " + std::to_string(ulTotal) + " characters; at most " +
               std::to_string(upd::kCompatListSize - 1) + " fit";
    return -1;
  }
  return 0;
}

// Positions, count and the size of every image; fills the table entries
// with their payload offsets (payloads follow each other from 4096 on).
int LayoutImages(const PKG_BUILD_S& st, PACKAGE_HEAD_S* pstHead, std::vector<uint32_t>* pvLen, std::string* pstrErr) {
  if (st.vstImages.size() > upd::kMaxHeadEntries) {
    *pstrErr = std::to_string(st.vstImages.size()) + " images given; the head area holds at most " +
               std::to_string(upd::kMaxHeadEntries) + " entries";
    return -1;
  }
  // Payload offsets follow the order of the images on the command line, not their table positions:
  // files of 1000 and 500 bytes get 4096 and 5096, whatever their positions. The sum is kept in 64
  // bits so that it cannot wrap before it is compared with the limit.
  uint64_t ullOffset = upd::kHeadAreaSize;
  uint32_t ulNeeded = 0;
  for (const PKG_IMAGE_S& stImg : st.vstImages) {
    // Must come before the position is used as an index into astFile.
    if (stImg.ulPos >= upd::kMaxHeadEntries) {
      *pstrErr = "position " + std::to_string(stImg.ulPos) + " is beyond the head area's entries 0 to 13";
      return -1;
    }
    PACKAGE_FILE_S& stEntry = pstHead->astFile[stImg.ulPos];
    // A length other than 0 marks a position as taken. This relies on the caller passing a zeroed
    // head and on empty files being refused below.
    if (stEntry.FileLength != 0) {
      *pstrErr = "position " + std::to_string(stImg.ulPos) + " is given twice";
      return -1;
    }
    struct stat stStat {};
    if (stat(stImg.strPath.c_str(), &stStat) != 0) {
      *pstrErr = Errno("cannot read image " + stImg.strPath);
      return -1;
    }
    if (!S_ISREG(stStat.st_mode) || stStat.st_size == 0) {
      *pstrErr = "image " + stImg.strPath + " is not a regular file with data (a length of 0 marks an absent entry)";
      return -1;
    }
    // Besides limiting the package, this lets the length and the offset be cut to 32 bits below
    // without loss.
    if (ullOffset + static_cast<uint64_t>(stStat.st_size) > upd::kMaxPackagePos) {
      *pstrErr = "the package would reach past 2 GiB at image " + stImg.strPath;
      return -1;
    }
    const char* pszBase = strrchr(stImg.strPath.c_str(), '/');
    upd::CopyField(stEntry.FileName, pszBase ? pszBase + 1 : stImg.strPath.c_str());
    stEntry.FileLength = static_cast<uint32_t>(stStat.st_size);
    stEntry.FileOffset = static_cast<uint32_t>(ullOffset);
    stEntry.FlashOffset = stImg.ulFlashOffset;
    // The lengths are in the order of st.vstImages, not of table positions, because WriteContents
    // walks both lists with one index.
    pvLen->push_back(stEntry.FileLength);
    ullOffset += static_cast<uint64_t>(stStat.st_size);
    // Images at positions 0 and 5 need 6 entries; entries 1 to 4 keep length 0 and so count as
    // absent.
    ulNeeded = std::max(ulNeeded, stImg.ulPos + 1);
  }
  pstHead->ulSubImageCount = st.ulCount != 0 ? st.ulCount : ulNeeded;
  // Reached only with neither images nor a count. A count without images is accepted and gives a
  // package that is a head area alone.
  if (pstHead->ulSubImageCount == 0) {
    *pstrErr = "no --image and no --count: a package needs at least one table entry";
    return -1;
  }
  // A count below the highest used position would leave a filled entry outside the table: with an
  // image at position 5, --count 4 is refused and the range shown is 6 to 14.
  if (pstHead->ulSubImageCount < ulNeeded || pstHead->ulSubImageCount > upd::kMaxHeadEntries) {
    *pstrErr = "--count " + std::to_string(pstHead->ulSubImageCount) + " must lie between " +
               std::to_string(std::max<uint32_t>(ulNeeded, 1)) + " and " + std::to_string(upd::kMaxHeadEntries);
    return -1;
  }
  return 0;
}

// Appends one image to the package, checksumming what is written.
int CopyImage(int fdOut, const PKG_IMAGE_S& stImg, uint32_t ulLen, unsigned char* pucBuf, uint32_t* pulCrc,
              std::string* pstrErr) {
  upd::FdGuard fdIn(open(stImg.strPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fdIn.Valid()) {
    *pstrErr = Errno("cannot read image " + stImg.strPath);
    return -1;
  }
  uint64_t ullCopied = 0;
  for (;;) {
    ssize_t lRead = upd::ReadRetry(fdIn.Get(), pucBuf, upd::kCopyChunk);
    if (lRead < 0) {
      *pstrErr = Errno("cannot read image " + stImg.strPath);
      return -1;
    }
    if (lRead == 0) break;
    if (upd::WriteAll(fdOut, pucBuf, static_cast<size_t>(lRead)) != 0) {
      *pstrErr = Errno("cannot write the package");
      return -1;
    }
    *pulCrc = Crc32MpegUpdate(pucBuf, static_cast<size_t>(lRead), *pulCrc);
    ullCopied += static_cast<uint64_t>(lRead);
  }
  // The table entry and the offsets of the images after this one were computed from ulLen. One
  // byte more or less would put every later payload at a place the table does not give.
  if (ullCopied != ulLen) {
    *pstrErr = "image " + stImg.strPath + " changed while it was being packed";
    return -1;
  }
  return 0;
}

// Called twice: in PKG_Build with 4294967295, the longest 32-bit number in decimal, to test the
// length, and in WriteContents with the real checksum. Inner "1.0", an empty field1, pub "2.0" and
// checksum 123 give "1.0$$2.0$123"; without a checksum the last separator goes too.
std::string HeadText(const PKG_BUILD_S& st, uint32_t ulCrc) {
  std::string strHead = st.strInner + "$" + st.strField1 + "$" + st.strPub;
  if (!st.bNoCrcSum) strHead += "$" + (st.bCrcOverride ? st.strCrcSum : std::to_string(ulCrc));
  return strHead;
}

// Writes payloads and head into the open temporary file.
int WriteContents(int fd, const PKG_BUILD_S& st, PACKAGE_HEAD_S* pstHead, const std::vector<uint32_t>& vLen,
                  std::string* pstrErr) {
  // One buffer serves three uses in turn: the placeholder for the head, the copying of images and
  // the encoded head. kCopyChunk must therefore be no smaller than kHeadAreaSize.
  upd::AlignedBuffer pucBuf = upd::AllocPageAligned(upd::kCopyChunk, true);
  if (pucBuf == nullptr) {
    *pstrErr = "out of memory";
    return -1;
  }
  // Reserves the head area and moves the file position to where the first payload belongs. What is
  // written here is replaced at the end.
  if (upd::WriteAll(fd, pucBuf.get(), upd::kHeadAreaSize) != 0) {
    *pstrErr = Errno("cannot write the package");
    return -1;
  }
  // The start value of CRC-32/MPEG-2. It is carried from image to image and never reset, so the
  // result covers all payloads as one run of bytes, without the head area.
  uint32_t ulCrc = 0xFFFFFFFFu;
  for (size_t i = 0; i < st.vstImages.size(); ++i) {
    if (CopyImage(fd, st.vstImages[i], vLen[i], pucBuf.get(), &ulCrc, pstrErr) != 0) return -1;
  }
  upd::CopyField(pstHead->szHeadInfo, HeadText(st, ulCrc).c_str());  // its length was checked before
  std::string strBoards;
  for (const std::string& strName : st.vstrBoards) strBoards += (strBoards.empty() ? "" : "$") + strName;
  upd::CopyField(pstHead->szCompatList, strBoards.c_str());
  upd::EncodeHead(*pstHead, pucBuf.get());
  // Writes at offset 0 whatever the file position, which stands at the end of the payloads. A
  // short write counts as a failure.
  if (pwrite(fd, pucBuf.get(), upd::kHeadAreaSize, 0) != static_cast<ssize_t>(upd::kHeadAreaSize)) {
    *pstrErr = Errno("cannot write the package head");
    return -1;
  }
  return 0;
}

}  // namespace

int PKG_ParseImage(const std::string& strArg, PKG_IMAGE_S* pstImage, std::string* pstrErr) {
  const size_t ulColon1 = strArg.find(':');
  // A missing first colon is passed on as npos, so the one test below covers both. Only the first
  // two colons separate, so FILE may hold more: "2:0x10000:a:b.bin" is position 2, flash offset
  // 65536 and file "a:b.bin".
  const size_t ulColon2 = ulColon1 == std::string::npos ? ulColon1 : strArg.find(':', ulColon1 + 1);
  if (ulColon2 == std::string::npos || ulColon2 + 1 >= strArg.size()) {
    *pstrErr = "--image \"" + strArg + "\" is not POS:FLASHOFF:FILE";
    return -1;
  }
  const std::string strPos = strArg.substr(0, ulColon1);
  const std::string strFlash = strArg.substr(ulColon1 + 1, ulColon2 - ulColon1 - 1);
  char* pEnd = nullptr;
  // strtoull sets errno on failure but does not clear it on success, so it is reset before each
  // call. bPosOk must be worked out before the second call, which reuses pEnd.
  errno = 0;
  unsigned long long ullPos = strtoull(strPos.c_str(), &pEnd, 10);
  const bool bPosOk = !strPos.empty() && *pEnd == '\0' && errno == 0 && isdigit(static_cast<unsigned char>(strPos[0]));
  errno = 0;
  // Base 0 lets the prefix 0x select hexadecimal. The isdigit test refuses the blanks and signs
  // that strtoull would accept.
  unsigned long long ullFlash = strtoull(strFlash.c_str(), &pEnd, 0);
  const bool bFlashOk = !strFlash.empty() && *pEnd == '\0' && errno == 0 &&
                        isdigit(static_cast<unsigned char>(strFlash[0])) && ullFlash <= 0xFFFFFFFFull;
  if (!bPosOk || !bFlashOk || ullPos > 0xFFFFFFFFull) {
    *pstrErr = "--image \"" + strArg + "\": POS must be a number and FLASHOFF a 32-bit number";
    return -1;
  }
  pstImage->ulPos = static_cast<uint32_t>(ullPos);
  pstImage->ulFlashOffset = static_cast<uint32_t>(ullFlash);
  pstImage->strPath = strArg.substr(ulColon2 + 1);
  return 0;
}

int PKG_Build(const PKG_BUILD_S& st, FILE* pWarn, std::string* pstrErr) {
  PACKAGE_HEAD_S stHead{};
  std::vector<uint32_t> vLen;
  if (CheckTexts(st, pWarn, pstrErr) != 0 || CheckBoards(st, pWarn, pstrErr) != 0 ||
      LayoutImages(st, &stHead, &vLen, pstrErr) != 0) {
    return -1;
  }
  // The checksum is known only after the payloads are read: check the head
  // text with the longest checksum now, so nothing is written in vain.
  const size_t ulHeadLen = HeadText(st, 0xFFFFFFFFu).size();
  // The checksum is the one part not yet known, so a head text that passes here also fits later.
  // One byte of the field is kept back from the text.
  if (ulHeadLen > upd::kHeadInfoSize - 1) {
    *pstrErr = "the head text would be " + std::to_string(ulHeadLen) + " characters; at most " +
               std::to_string(upd::kHeadInfoSize - 1) + " fit";
    return -1;
  }
  // The same directory means the same file system, which rename needs to replace the output in one
  // step.
  std::string strTemp = st.strOut + ".XXXXXX";
  // The signal handler removes the file by its copy of this path, so a path that does not fit
  // whole is refused.
  if (strTemp.size() >= sizeof(g_szTempPath)) {
    *pstrErr = "output path too long";
    return -1;
  }
  // mkstemp puts the chosen name into strTemp itself, and everything below uses that name.
  upd::FdGuard fd(mkstemp(strTemp.data()));
  if (!fd.Valid()) {
    *pstrErr = Errno("cannot write " + st.strOut);
    return -1;
  }
  // The path is in place before the handlers are installed, so they find the file to remove from
  // their first call on.
  upd::CopyField(g_szTempPath, sizeof(g_szTempPath), strTemp.c_str());
  signal(SIGINT, RemoveTempOnSignal);
  signal(SIGTERM, RemoveTempOnSignal);
  signal(SIGHUP, RemoveTempOnSignal);
  int iRet = WriteContents(fd.Get(), st, &stHead, vLen, pstrErr);
  // mkstemp creates the file for its owner alone, hence the wider mode. Syncing and closing come
  // before the rename, so that a late write error still stops the build and the output name never
  // points to data that has not reached the disk.
  if (iRet == 0 && (fchmod(fd.Get(), 0644) != 0 || fsync(fd.Get()) != 0 || fd.Close() != 0)) {
    *pstrErr = Errno("cannot complete " + strTemp);
    iRet = -1;
  }
  if (iRet == 0 && rename(strTemp.c_str(), st.strOut.c_str()) != 0) {
    *pstrErr = Errno("cannot rename the package to " + st.strOut);
    iRet = -1;
  }
  if (iRet != 0) unlink(strTemp.c_str());
  // Cleared only after the rename or unlink, so that a signal until then still removes the file.
  // The handlers stay installed and, with an empty path, just end the process.
  g_szTempPath[0] = '\0';
  return iRet;
}
