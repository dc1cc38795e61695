// SPDX-License-Identifier: Apache-2.0
// The streamed slot write and its read-back (see stream_write.h).
#include "flash/stream_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "package/crc.h"
#include "platform/log.h"

namespace upd {

namespace {

// Streams an image of known length into an MTD partition one erase block at a time, then checks
// the flash against a checksum alone. Open must succeed first, then Write takes pieces of whatever
// size into a one-block buffer, and Finish flushes the remainder. FlushBlock is where image bytes
// reach the device: it skips bad blocks, erases, writes and moves the shared position on. Write
// keeps a running CRC, which VerifyFlashCrc can later compare with one computed from the device,
// walking the blocks by the same skip rule.
constexpr const char* kMod = "update";

// Writes all n bytes at ullPos: true, or false with errno.
bool WriteAt(int iFd, const unsigned char* pucData, size_t n, uint64_t ullPos) {
  size_t ulDone = 0;
  while (ulDone < n) {
    const ssize_t lRet = pwrite(iFd, pucData + ulDone, n - ulDone, static_cast<off_t>(ullPos + ulDone));
    if (lRet < 0 && errno == EINTR) continue;
    if (lRet <= 0) {
      // A transfer of zero bytes sets no errno, so EIO is put there to give the caller's message a
      // reason and to end the loop.
      if (lRet == 0) errno = EIO;
      return false;
    }
    ulDone += static_cast<size_t>(lRet);
  }
  return true;
}

bool ReadAt(int iFd, unsigned char* pucData, size_t n, uint64_t ullPos) {
  size_t ulDone = 0;
  while (ulDone < n) {
    const ssize_t lRet = pread(iFd, pucData + ulDone, n - ulDone, static_cast<off_t>(ullPos + ulDone));
    if (lRet < 0 && errno == EINTR) continue;
    if (lRet <= 0) {
      if (lRet == 0) errno = EIO;
      return false;
    }
    ulDone += static_cast<size_t>(lRet);
  }
  return true;
}

// On NAND, the good block at or after *pullPos (a block start): false when
// the partition has none left.
bool SkipBad(int iFd, const MTD_INFO_S& stInfo, uint64_t* pullPos) {
  // A bad-block query that returns 0 or less ends the skip, so a block whose state can't be read
  // counts as good.
  if (stInfo.ucType != plat::kMtdTypeNand) return *pullPos < stInfo.ulSize;
  while (*pullPos < stInfo.ulSize && PLATFORM_MtdGetBadBlock(iFd, *pullPos) > 0) *pullPos += stInfo.ulEraseSize;
  return *pullPos < stInfo.ulSize;
}

bool EraseBlock(int iFd, uint64_t ullPos, uint32_t ulSize) {
  const FLASH_ERASE_INFO_S stErase = {static_cast<uint32_t>(ullPos), ulSize};
  return PLATFORM_MtdErase(iFd, &stErase) == 0;
}

}  // namespace

// Returns -1 so that callers can return its result directly. An errno of 0 is reported as EIO,
// which is why callers clear errno before steps that may fail without setting it.
int SlotStreamWriter::Fail(const char* pszWhat) {
  UPD_LOG_ECHO(kMod, "Write flash failed: %s on %s at 0x%llx (%s).", pszWhat, m_pszDevice,
               static_cast<unsigned long long>(m_ullPos), strerror(errno != 0 ? errno : EIO));
  return -1;
}

// Keeps the pszDevice pointer for later messages, so the string must outlive the writer. Fill,
// count and checksum are not reset here, so each image needs a fresh object.
int SlotStreamWriter::Open(const char* pszDevice, uint32_t ulAt, uint32_t ulLength) {
  m_pszDevice = pszDevice;
  m_stDev.Reset(open(pszDevice, O_RDWR | O_CLOEXEC));
  errno = 0;
  if (!m_stDev.Valid() || PLATFORM_MtdGetInfo(m_stDev.Get(), &m_stInfo) != 0 || m_stInfo.ulEraseSize == 0 ||
      m_stInfo.ulWriteSize == 0) {
    return Fail("no MTD device");
  }
  m_bNand = m_stInfo.ucType == plat::kMtdTypeNand;
  if (m_bNand) ulAt = 0;
  // Blocks are erased whole, so a start inside one would destroy the bytes before it. The sum is
  // taken in 64 bits because a 32-bit one could wrap and pass.
  if (ulAt % m_stInfo.ulEraseSize != 0 || uint64_t{ulAt} + ulLength > m_stInfo.ulSize) {
    errno = EINVAL;
    return Fail("the image does not fit the partition");
  }
  m_pucBlock = AllocPageAligned(m_stInfo.ulEraseSize);
  if (!m_pucBlock) {
    errno = ENOMEM;
    return Fail("no block buffer");
  }
  m_ullPos = ulAt;
  m_ulLength = ulLength;
  return 0;
}

bool SlotStreamWriter::NextGoodBlock() { return SkipBad(m_stDev.Get(), m_stInfo, &m_ullPos); }

int SlotStreamWriter::FlushBlock() {
  if (m_ulFill == 0) return 0;
  errno = 0;
  if (!NextGoodBlock()) return Fail("the image runs past the good blocks");
  size_t ulWrite = m_ulFill;
  if (m_bNand) {
    // Whole pages only; the last one padded as a NAND writer pads it.
    const size_t ulPage = m_stInfo.ulWriteSize;
    // Rounds up to whole pages: with 2048-byte pages, 5000 bytes become 6144, and the last 1144
    // are filled with 0xFF.
    ulWrite = (m_ulFill + ulPage - 1) / ulPage * ulPage;
    memset(m_pucBlock.get() + m_ulFill, 0xff, ulWrite - m_ulFill);
  }
  if (!EraseBlock(m_stDev.Get(), m_ullPos, m_stInfo.ulEraseSize)) return Fail("erase");
  if (!WriteAt(m_stDev.Get(), m_pucBlock.get(), ulWrite, m_ullPos)) return Fail("write");
  // Position and fill change only after a successful write, so a failure message names the block
  // that failed.
  m_ullPos += m_stInfo.ulEraseSize;
  m_ulFill = 0;
  return 0;
}

int SlotStreamWriter::Write(const unsigned char* pucData, size_t ulLen) {
  // The count never exceeds the length, so this subtraction can't wrap.
  if (ulLen > m_ulLength - m_ulDone) {
    errno = EFBIG;
    return Fail("more bytes than the image has");
  }
  m_ulCrc = Crc32MpegUpdate(pucData, ulLen, m_ulCrc);
  m_ulDone += static_cast<uint32_t>(ulLen);
  while (ulLen > 0) {
    // With 131072-byte blocks and 131000 bytes buffered, a 200-byte piece is split: 72 bytes
    // complete the block and trigger the flush, 128 start the next.
    const size_t ulTake = ulLen < m_stInfo.ulEraseSize - m_ulFill ? ulLen : m_stInfo.ulEraseSize - m_ulFill;
    memcpy(m_pucBlock.get() + m_ulFill, pucData, ulTake);
    m_ulFill += ulTake;
    pucData += ulTake;
    ulLen -= ulTake;
    if (m_ulFill == m_stInfo.ulEraseSize && FlushBlock() != 0) return -1;
  }
  return 0;
}

int SlotStreamWriter::Finish() {
  if (m_ulDone != m_ulLength) {
    errno = EIO;
    return Fail("the image ended early");
  }
  if (FlushBlock() != 0) return -1;
  if (!m_bNand) return 0;
  // The partition's other blocks read erased, as after erasing it whole.
  for (; m_ullPos < m_stInfo.ulSize; m_ullPos += m_stInfo.ulEraseSize) {
    errno = 0;
    // Only bad blocks are left up to the end, which is a normal finish here, unlike in FlushBlock,
    // where data still needs a place.
    if (!NextGoodBlock()) break;
    if (!EraseBlock(m_stDev.Get(), m_ullPos, m_stInfo.ulEraseSize)) return Fail("erase");
  }
  return 0;
}

int VerifyFlashCrc(const char* pszDevice, uint32_t ulAt, uint32_t ulLength, uint32_t ulCrc) {
  FdGuard stDev(open(pszDevice, O_RDONLY | O_CLOEXEC));
  MTD_INFO_S stInfo{};
  if (!stDev.Valid() || PLATFORM_MtdGetInfo(stDev.Get(), &stInfo) != 0 || stInfo.ulEraseSize == 0) {
    UPD_LOG_ECHO(kMod, "read-back of %s failed: %s", pszDevice, strerror(errno));
    return -1;
  }
  AlignedBuffer pucBuf = AllocPageAligned(stInfo.ulEraseSize);
  if (!pucBuf) {
    UPD_LOG_ECHO(kMod, "read-back of %s failed: out of memory", pszDevice);
    return -1;
  }
  uint64_t ullPos = stInfo.ucType == plat::kMtdTypeNand ? 0 : ulAt;
  uint32_t ulGot = 0xFFFFFFFFu;
  for (uint32_t ulDone = 0; ulDone < ulLength;) {
    // Badness is a property of a whole block, so it is queried only on entering one.
    if (ullPos % stInfo.ulEraseSize == 0 && !SkipBad(stDev.Get(), stInfo, &ullPos)) {
      UPD_LOG_ECHO(kMod, "read-back of %s failed: the image runs past the good blocks", pszDevice);
      return -1;
    }
    // Stops at the block's end so that the next block gets its own check: at 70000 with 65536-byte
    // blocks, the first read is 61072 bytes.
    size_t n = stInfo.ulEraseSize - static_cast<size_t>(ullPos % stInfo.ulEraseSize);
    if (n > ulLength - ulDone) n = ulLength - ulDone;
    if (!ReadAt(stDev.Get(), pucBuf.get(), n, ullPos)) {
      UPD_LOG_ECHO(kMod, "read-back of %s failed at byte %u: %s", pszDevice, ulDone, strerror(errno));
      return -1;
    }
    ulGot = Crc32MpegUpdate(pucBuf.get(), n, ulGot);
    ulDone += static_cast<uint32_t>(n);
    ullPos += n;
  }
  if (ulGot != ulCrc) {
    UPD_LOG_ECHO(kMod, "read-back of %s differs from the package: checksum %u, written %u.", pszDevice, ulGot, ulCrc);
    return -1;
  }
  UPD_LOG_ECHO(kMod, "read-back of %s: %u bytes as in the package.", pszDevice, ulLength);
  return 0;
}

}  // namespace upd
