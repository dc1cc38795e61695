// SPDX-License-Identifier: Apache-2.0
// Checksum routines and the package checksum over a package file.
#include "package/crc.h"

#include <cstdint>

#include <fcntl.h>
#include <unistd.h>

#include "package/aligned_buffer.h"
#include "package/crc_tables.h"
#include "package/package.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/text.h"

namespace upd {

namespace {

inline uint32_t LoadBe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The MPEG-2 register contribution of the four bytes of `w` (first byte in the
// top bits) followed by `k` further bytes of the slice. Always inlined: the
// recorder's build optimises for size and would otherwise call it four times
// per step, which costs more than the lookups.
[[gnu::always_inline]] inline uint32_t MpegWord(uint32_t w, size_t k) {
  const auto& t = crc::kMpeg.aulT;
  return (t[k + 3][w >> 24] ^ t[k + 2][(w >> 16) & 0xffu]) ^ (t[k + 1][(w >> 8) & 0xffu] ^ t[k][w & 0xffu]);
}

#if UPD_CRC_SLICES == 8
// One slicing-by-8 step over p[0..7] from register `ulCrc`. The second word's
// terms do not depend on the register, so they need not wait for the previous
// step.
[[gnu::always_inline]] inline uint32_t SliceStep(const unsigned char* p, uint32_t ulCrc) {
  return MpegWord(LoadBe32(p) ^ ulCrc, 4) ^ MpegWord(LoadBe32(p + 4), 0);
}
#else
// One slicing-by-16 step over p[0..15] from register `ulCrc`. The terms of the
// last twelve bytes do not depend on the register and are combined first, so
// only the first word's lookups wait for the previous step.
[[gnu::always_inline]] inline uint32_t SliceStep(const unsigned char* p, uint32_t ulCrc) {
  const uint32_t ulRest = MpegWord(LoadBe32(p + 4), 8) ^ (MpegWord(LoadBe32(p + 8), 4) ^ MpegWord(LoadBe32(p + 12), 0));
  return MpegWord(LoadBe32(p) ^ ulCrc, 12) ^ ulRest;
}
#endif

}  // namespace

uint32_t Crc32MpegByteWise(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  const auto* p = static_cast<const unsigned char*>(pBuf);
  for (size_t i = 0; i < ulLen; ++i) ulCrc = crc::MpegStep(ulCrc, p[i]);
  return ulCrc;
}

uint32_t Crc32MpegPortable(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  const auto* p = static_cast<const unsigned char*>(pBuf);
  // A slice a step: the register folds into the first word, and each byte is
  // looked up in the table for the number of bytes that follow it.
  for (; ulLen >= crc::kMpegSlices; p += crc::kMpegSlices, ulLen -= crc::kMpegSlices) ulCrc = SliceStep(p, ulCrc);
  while (ulLen-- > 0) ulCrc = crc::MpegStep(ulCrc, *p++);
  return ulCrc;
}

}  // namespace upd

namespace {

using MpegFn = uint32_t (*)(const void*, size_t, uint32_t);

// The fastest path this processor runs, chosen once.
MpegFn PickMpegPath() {
  if (upd::Crc32MpegHasClmulWide()) return upd::Crc32MpegClmulWide;
  if (upd::Crc32MpegHasClmul()) return upd::Crc32MpegClmul;
  return upd::Crc32MpegPortable;
}

}  // namespace

uint32_t Crc32MpegUpdate(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  static const MpegFn pfnFast = PickMpegPath();
  // The folding paths need a few blocks to pay for their set-up.
  if (ulLen < 256) return upd::Crc32MpegPortable(pBuf, ulLen, ulCrc);
  return pfnFast(pBuf, ulLen, ulCrc);
}

uint32_t Crc32Update(uint32_t ulCrc, const void* pBuf, size_t ulLen) {
  const auto& t = upd::crc::kHdlc.aulT;
  const auto* p = static_cast<const unsigned char*>(pBuf);
  ulCrc = ~ulCrc;
  // Single bytes up to a 4-byte boundary, then whole little-endian words
  // (four table steps each), then the last 0 to 3 bytes.
  while (ulLen > 0 && (reinterpret_cast<uintptr_t>(p) & 3u) != 0) {
    ulCrc = t[0][(ulCrc ^ *p++) & 0xffu] ^ (ulCrc >> 8);
    --ulLen;
  }
  while (ulLen >= 4) {
    ulCrc ^= upd::ReadLe32(p);
    ulCrc = t[3][ulCrc & 0xffu] ^ t[2][(ulCrc >> 8) & 0xffu] ^ t[1][(ulCrc >> 16) & 0xffu] ^ t[0][ulCrc >> 24];
    p += 4;
    ulLen -= 4;
  }
  while (ulLen-- > 0) ulCrc = t[0][(ulCrc ^ *p++) & 0xffu] ^ (ulCrc >> 8);
  return ~ulCrc;
}

int UPDATE_CountFileCrc(int fd, uint32_t* pulCrc) {
  upd::AlignedBuffer pucBuf = upd::AllocPageAligned(upd::kCopyChunk, true);
  if (pucBuf == nullptr) {
    UPD_PRINT("update", "malloc head memery failed!");
    return -1;
  }
  if (lseek(fd, static_cast<off_t>(upd::kHeadAreaSize), SEEK_SET) < 0) {
    UPD_PRINT("update", "lseek packet file failed!");
    return -1;
  }
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint32_t ulCrc = 0xFFFFFFFFu;
  for (;;) {
    ssize_t lRead = upd::ReadRetry(fd, pucBuf.get(), upd::kCopyChunk);
    if (lRead < 0) {
      UPD_PRINT("update", "read head file failed!");
      return -1;
    }
    if (lRead == 0) break;
    ulCrc = Crc32MpegUpdate(pucBuf.get(), static_cast<size_t>(lRead), ulCrc);
  }
  *pulCrc = ulCrc;
  return 0;
}

int UPDATE_CheckFileCrc(uint32_t ulCrcSum, const char* pszBinFile) {
  upd::FdGuard fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    UPD_LOG_ONLY("update", "open file %s failed!", pszBinFile);
    return -1;
  }
  uint32_t ulCount = 0;
  if (UPDATE_CountFileCrc(fd.Get(), &ulCount) != 0) {
    fd.Reset();
    UPD_LOG_ONLY("update", "Count crc failed!");
    return -1;
  }
  fd.Reset();
  return upd::CompareFileCrc(ulCrcSum, ulCount);
}

int upd::CompareFileCrc(uint32_t ulCrcSum, uint32_t ulFileCrc) {
  UPD_LOG_ONLY("update", "Read head crc: %u, count file crc: %u.", ulCrcSum, ulFileCrc);
  return ulFileCrc == ulCrcSum ? 0 : -1;
}
