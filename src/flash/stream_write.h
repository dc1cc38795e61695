// SPDX-License-Identifier: Apache-2.0
// Writing an image that arrives in pieces into a slot's own partition device,
// through the kernel's MTD interface, with the layout the slot's writer gives
// it: on NAND from the partition's start, bad blocks skipped, the last page
// padded with 0xFF and every other good block of the partition erased; on NOR
// at an erase-block boundary within the partition, each block erased before
// its first byte is written. The bytes written are checksummed on the way, so
// the read-back needs no copy of them. Messages go to module "update".
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/aligned_buffer.h"
#include "platform/device.h"
#include "platform/guards.h"

namespace upd {

class SlotStreamWriter {
 public:
  // Opens the device for an image of ulLength bytes at ulAt (NOR; 0 on NAND).
  // 0, or -1 after a message; nothing is erased before the first block is full.
  [[nodiscard]] int Open(const char* pszDevice, uint32_t ulAt, uint32_t ulLength);
  // The image's next bytes: 0, or -1 after a message (more than ulLength too).
  [[nodiscard]] int Write(const unsigned char* pucData, size_t ulLen);
  // After the last byte: the partial block, and on NAND the rest of the
  // partition. 0, or -1 after a message.
  [[nodiscard]] int Finish();
  // CRC-32/MPEG-2 (from 0xFFFFFFFF) of the image's bytes as written.
  [[nodiscard]] uint32_t Crc() const { return m_ulCrc; }
  [[nodiscard]] uint32_t Written() const { return m_ulDone; }

 private:
  [[nodiscard]] int FlushBlock();
  [[nodiscard]] bool NextGoodBlock();
  [[nodiscard]] int Fail(const char* pszWhat);

  FdGuard m_stDev;
  const char* m_pszDevice = "";
  MTD_INFO_S m_stInfo{};
  bool m_bNand = false;
  AlignedBuffer m_pucBlock;
  size_t m_ulFill = 0;      // bytes of the current block in the buffer
  uint64_t m_ullPos = 0;    // device offset of the current block
  uint32_t m_ulLength = 0;  // the image's length
  uint32_t m_ulDone = 0;    // bytes taken so far
  uint32_t m_ulCrc = 0xFFFFFFFFu;
};

// The read-back of a streamed image: the ulLength bytes at ulAt of the device
// (bad blocks skipped on NAND, as written) must have the checksum ulCrc.
// 0, or -1 after a message.
[[nodiscard]] int VerifyFlashCrc(const char* pszDevice, uint32_t ulAt, uint32_t ulLength, uint32_t ulCrc);

}  // namespace upd
