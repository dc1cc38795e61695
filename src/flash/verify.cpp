// SPDX-License-Identifier: Apache-2.0
// The read-back of a written slot partition: what the device holds is
// compared with the package, block by block, before the boot loader is told
// of the slot.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "flash/writer.h"
#include "package/aligned_buffer.h"
#include "platform/device.h"
#include "platform/guards.h"
#include "platform/log.h"

namespace {

using namespace upd;

constexpr const char* kMod = "update";

// Reads exactly n bytes at ullPos: true, or false with errno (0 for a short
// read). A seek and reads, the calls every MTD driver (and simulator) answers.
bool ReadAt(int iFd, unsigned char* pBuf, size_t n, uint64_t ullPos) {
  if (lseek(iFd, static_cast<off_t>(ullPos), SEEK_SET) < 0) return false;
  size_t ulDone = 0;
  while (ulDone < n) {
    const ssize_t lRead = read(iFd, pBuf + ulDone, n - ulDone);
    if (lRead < 0 && errno == EINTR) continue;
    if (lRead <= 0) {
      if (lRead == 0) errno = 0;
      return false;
    }
    ulDone += static_cast<size_t>(lRead);
  }
  return true;
}

// The next block of the device at or after ullPos that holds data: on NAND
// the writer skips bad blocks, so the read-back does too.
bool SkipBadBlocks(int iFd, const MTD_INFO_S& stInfo, uint64_t* pullPos) {
  if (stInfo.ucType != plat::kMtdTypeNand) return true;
  while (*pullPos < stInfo.ulSize && *pullPos % stInfo.ulEraseSize == 0) {
    const int iBad = PLATFORM_MtdGetBadBlock(iFd, *pullPos);
    if (iBad <= 0) return true;  // good, or no bad-block information
    *pullPos += stInfo.ulEraseSize;
  }
  return *pullPos < stInfo.ulSize;
}

}  // namespace

int UPDATE_VerifyFlash(const char* pszDevice, const char* pszBinFile, uint32_t ulFileOffset, uint32_t ulLength,
                       uint32_t ulFlashOffset) {
  FdGuard stDev(open(pszDevice, O_RDONLY | O_CLOEXEC));
  FdGuard stBin(open(pszBinFile, O_RDONLY | O_CLOEXEC));
  MTD_INFO_S stInfo{};
  if (stDev.Get() < 0 || stBin.Get() < 0 || PLATFORM_MtdGetInfo(stDev.Get(), &stInfo) != 0 || stInfo.ulEraseSize == 0) {
    UPD_LOG_ECHO(kMod, "read-back of %s failed: %s", pszDevice, strerror(errno));
    return -1;
  }
  const size_t ulChunk = stInfo.ulEraseSize;
  AlignedBuffer pDev = AllocPageAligned(ulChunk);
  AlignedBuffer pPkg = AllocPageAligned(ulChunk);
  if (!pDev || !pPkg) {
    UPD_LOG_ECHO(kMod, "read-back of %s failed: out of memory", pszDevice);
    return -1;
  }
  uint64_t ullPos = ulFlashOffset;
  for (uint64_t ullDone = 0; ullDone < ulLength;) {
    if (!SkipBadBlocks(stDev.Get(), stInfo, &ullPos)) {
      UPD_LOG_ECHO(kMod, "read-back of %s failed: the image runs past the good blocks", pszDevice);
      return -1;
    }
    // Up to the end of the current block, so that a bad block is never read.
    size_t n = ulChunk - static_cast<size_t>(ullPos % ulChunk);
    if (n > ulLength - ullDone) n = static_cast<size_t>(ulLength - ullDone);
    if (!ReadAt(stDev.Get(), pDev.get(), n, ullPos) || !ReadAt(stBin.Get(), pPkg.get(), n, ulFileOffset + ullDone)) {
      UPD_LOG_ECHO(kMod, "read-back of %s failed at byte %llu: %s", pszDevice, static_cast<unsigned long long>(ullDone),
                   errno != 0 ? strerror(errno) : "short read");
      return -1;
    }
    if (memcmp(pDev.get(), pPkg.get(), n) != 0) {
      size_t i = 0;
      while (pDev[i] == pPkg[i]) ++i;
      UPD_LOG_ECHO(kMod, "read-back of %s differs from the package at byte %llu of %u.", pszDevice,
                   static_cast<unsigned long long>(ullDone + i), ulLength);
      return -1;
    }
    ullDone += n;
    ullPos += n;
  }
  UPD_LOG_ECHO(kMod, "read-back of %s: %u bytes as in the package.", pszDevice, ulLength);
  return 0;
}
