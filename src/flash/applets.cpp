// SPDX-License-Identifier: Apache-2.0
// The flashcp applet: erase a range of an MTD device, copy a byte range of a
// file into it, then read it back and compare. It talks to the kernel's MTD
// character devices through the platform layer and prints its failures with
// the APPLET_ routines; the process status goes back to the entry.
#include "flash/applets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/applet_io.h"
#include "platform/device.h"

namespace {

// "-v" is named for the usage text only; the parser refuses it like any
// unknown option.
constexpr const char* kFlashcpUsage = "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n";
constexpr const char* kFlashcpOptions = ":hg:l:o:";

// Progress kinds of flashcp; the pass number of the copy doubles as the kind.
enum FlashcpKind : int { kKindErase = 0, kKindWrite = 1, kKindVerify = 2 };

constexpr const char* kKindText[] = {"Erasing block", "Writing kb", "Verifying kb"};

// strtoul with base 0 as on the recorder, whose unsigned long has 32 bits:
// a value beyond 32 bits gives 4294967295 (so "-l 0x100000000" does not
// become 0, which would copy the whole file), a minus sign negates modulo 2^32.
uint32_t ParseNumber(const char* psz) {
  const char* p = psz;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool bNegative = false;
  if (*p == '+' || *p == '-') bNegative = (*p++ == '-');
  // One sign only, right before the number, as strtoul takes it.
  if (*p == '+' || *p == '-' || isspace(static_cast<unsigned char>(*p))) return 0;
  errno = 0;
  unsigned long long ullValue = strtoull(p, nullptr, 0);
  if (errno == ERANGE || ullValue > UINT32_MAX) return UINT32_MAX;
  uint32_t ulValue = static_cast<uint32_t>(ullValue);
  return bNegative ? 0u - ulValue : ulValue;
}

void ShowFlashcpProgress(int iKind, unsigned long ulCur, unsigned long ulTotal) {
  char szLine[128];
  FLASHCP_FormatProgress(szLine, sizeof(szLine), iKind, ulCur, ulTotal);
  fputs(szLine, stdout);
  fflush(nullptr);
}

// Erases the blocks that cover the copy, one block per request.
int EraseRange(int iDevFd, const char* pszDevice, uint32_t ulEraseSize, uint32_t ulFlashOffset, uint32_t ulLength) {
  const uint32_t ulCount = FLASHCP_EraseCount(ulEraseSize, ulLength);
  FLASH_ERASE_INFO_S stErase = {ulFlashOffset, ulEraseSize};
  for (uint32_t i = 1; i <= ulCount; ++i) {
    ShowFlashcpProgress(kKindErase, i, ulCount);
    errno = 0;
    if (PLATFORM_MtdErase(iDevFd, &stErase) < 0) {
      APPLET_Error("erase error at 0x%llx on %s (error %s)\n", static_cast<unsigned long long>(stErase.ulStart),
                   pszDevice, strerror(errno));
      return 1;
    }
    stErase.ulStart += ulEraseSize;
  }
  putchar('\n');
  return 0;
}

// One chunk of the write pass (1) or the verify pass (2).
int CopyChunk(int iPass, int iDevFd, const FLASHCP_ARGS_S& stArgs, unsigned char* pucData, unsigned char* pucCheck,
              size_t ulChunk, unsigned long ulDone) {
  if (iPass == kKindWrite) {
    errno = 0;
    ssize_t lWritten = APPLET_WriteFull(iDevFd, pucData, ulChunk);
    if (lWritten < static_cast<ssize_t>(ulChunk)) {
      APPLET_Error("write error at 0x%lx on %s, write returned %d (error %s)\n", ulDone, stArgs.pszDevice,
                   static_cast<int>(lWritten), strerror(errno));
      return 1;
    }
    return 0;
  }
  if (APPLET_ReadExact(iDevFd, pucCheck, ulChunk) != 0) return 1;
  if (memcmp(pucData, pucCheck, ulChunk) != 0) {
    APPLET_Error("verification mismatch at 0x%lx\n", ulDone);
    return 1;
  }
  return 0;
}

// Runs one pass over the whole length in chunks of 8192 bytes.
int CopyPass(int iPass, int iSrcFd, int iDevFd, const FLASHCP_ARGS_S& stArgs, unsigned char* pucData,
             unsigned char* pucCheck) {
  if (APPLET_Seek(iSrcFd, static_cast<off_t>(stArgs.ulFileOffset), SEEK_SET) < 0) return 1;
  if (APPLET_Seek(iDevFd, static_cast<off_t>(stArgs.ulFlashOffset), SEEK_SET) < 0) return 1;
  const unsigned long ulTotal = stArgs.ulLength;
  for (unsigned long ulDone = 0; ulDone < ulTotal;) {
    const size_t ulChunk = ulTotal - ulDone < upd::kFlashcpChunk ? ulTotal - ulDone : upd::kFlashcpChunk;
    ShowFlashcpProgress(iPass, ulDone / 1024, ulTotal / 1024);
    if (APPLET_ReadExact(iSrcFd, pucData, ulChunk) != 0) return 1;
    if (CopyChunk(iPass, iDevFd, stArgs, pucData, pucCheck, ulChunk, ulDone) != 0) return 1;
    ulDone += ulChunk;
  }
  putchar('\n');
  return 0;
}

// A copy the device or the source cannot complete would fail after the
// erase and cost the partition its content: the range must lie within the
// device, a NAND device takes whole pages only (the kernel refuses a write of
// part of one), and a regular source must hold the whole range. Nothing is
// erased otherwise. A length of 0 erases nothing and is left to the passes.
int CheckCopyFits(const FLASHCP_ARGS_S& stArgs, const MTD_INFO_S& stInfo, const struct stat& stSrc) {
  if (stArgs.ulLength == 0) return 0;
  if (uint64_t{stArgs.ulFlashOffset} + stArgs.ulLength > stInfo.ulSize) {
    APPLET_Error("%s holds %u bytes: %u bytes at 0x%x do not fit, nothing erased\n", stArgs.pszDevice, stInfo.ulSize,
                 stArgs.ulLength, stArgs.ulFlashOffset);
    return 1;
  }
  if (stInfo.ulWriteSize > 1 && stArgs.ulLength % stInfo.ulWriteSize != 0) {
    APPLET_Error("%s is written in whole pages of %u bytes: %u bytes is not a multiple, nothing erased\n",
                 stArgs.pszDevice, stInfo.ulWriteSize, stArgs.ulLength);
    return 1;
  }
  if (S_ISREG(stSrc.st_mode) &&
      uint64_t{stArgs.ulFileOffset} + stArgs.ulLength > static_cast<uint64_t>(stSrc.st_size)) {
    APPLET_Error("%s holds %lld bytes: %u bytes from offset %u are not there, nothing erased\n", stArgs.pszSource,
                 static_cast<long long>(stSrc.st_size), stArgs.ulLength, stArgs.ulFileOffset);
    return 1;
  }
  return 0;
}

}  // namespace

int FLASHCP_ParseArgs(int argc, char** argv, FLASHCP_ARGS_S* pstArgs) {
  *pstArgs = FLASHCP_ARGS_S{0, 0, 0, "", ""};
  const char* pszName = argc > 0 ? argv[0] : "flashcp";
  optind = 0;  // a fresh scan: the applet may run more than once in a process
  for (int iOpt; (iOpt = getopt(argc, argv, kFlashcpOptions)) != -1;) {
    switch (iOpt) {
      case 'g':
        pstArgs->ulFileOffset = ParseNumber(optarg);
        break;
      case 'l':
        pstArgs->ulLength = ParseNumber(optarg);
        break;
      case 'o':
        pstArgs->ulFlashOffset = ParseNumber(optarg);
        break;
      default:  // "-h", an unknown option, or a missing value
        fprintf(stderr, kFlashcpUsage, pszName);
        return 1;
    }
  }
  if (optind < argc) pstArgs->pszSource = argv[optind];
  if (optind + 1 < argc) pstArgs->pszDevice = argv[optind + 1];
  return 0;
}

uint32_t FLASHCP_EraseCount(uint32_t ulEraseSize, uint32_t ulLength) {
  return (ulEraseSize + ulLength - 1u) / ulEraseSize;
}

int FLASHCP_FormatProgress(char* pszOut, size_t ulSize, int iKind, unsigned long ulCur, unsigned long ulTotal) {
  const char* pszKind = kKindText[iKind == kKindErase ? 0 : iKind == kKindWrite ? 1 : 2];
  const uint32_t ulTimes100 = static_cast<uint32_t>(ulCur) * 100u;
  const uint32_t ulPercent = ulTotal == 0 ? ulTimes100 : ulTimes100 / static_cast<uint32_t>(ulTotal);
  return snprintf(pszOut, ulSize, "\r%s: %lu/%lu (%u%%) ", pszKind, ulCur, ulTotal, ulPercent);
}

int flashcp_main(int argc, char** argv) {
  upd::AppletBuffer pucData = APPLET_Malloc(upd::kFlashcpChunk);
  upd::AppletBuffer pucCheck = APPLET_Malloc(upd::kFlashcpChunk);
  if (!pucData || !pucCheck) return 1;
  FLASHCP_ARGS_S stArgs;
  if (FLASHCP_ParseArgs(argc, argv, &stArgs) != 0) return 1;

  upd::FdGuard stSrc(APPLET_Open(stArgs.pszSource, O_RDONLY));
  if (!stSrc.Valid()) return 1;
  struct stat stSrcStat = {};
  if (fstat(stSrc.Get(), &stSrcStat) != 0) {
    APPLET_Error("can't open '%s' (error %s)\n", stArgs.pszSource, strerror(errno));
    return 1;
  }
  upd::FdGuard stDev(APPLET_Open(stArgs.pszDevice, O_RDWR | O_SYNC));
  if (!stDev.Valid()) return 1;
  MTD_INFO_S stInfo = {};
  // An erase block of 0 would divide by zero; such a device is no usable flash.
  if (PLATFORM_MtdGetInfo(stDev.Get(), &stInfo) < 0 || stInfo.ulEraseSize == 0) {
    APPLET_Error("%s is not a MTD flash device\n", stArgs.pszDevice);
    return 1;
  }
  if (stArgs.ulLength == 0) stArgs.ulLength = static_cast<uint32_t>(stSrcStat.st_size);
  if (CheckCopyFits(stArgs, stInfo, stSrcStat) != 0) return 1;

  if (EraseRange(stDev.Get(), stArgs.pszDevice, stInfo.ulEraseSize, stArgs.ulFlashOffset, stArgs.ulLength) != 0) {
    return 1;
  }
  for (int iPass = kKindWrite; iPass <= kKindVerify; ++iPass) {
    if (CopyPass(iPass, stSrc.Get(), stDev.Get(), stArgs, pucData.get(), pucCheck.get()) != 0) return 1;
  }
  fflush(stdout);
  return 0;
}
