// SPDX-License-Identifier: Apache-2.0
// Driver interfaces of the recorder: the MTD character devices (information,
// erase, bad-block query) and the nvram device's set request.
//
// Each wrapper issues one request on a descriptor the caller opened and hands
// back the raw result with errno as the kernel left it; the caller logs. The
// records are our own, laid out exactly as the drivers expect (checked against
// the kernel's MTD user header where it has one).
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd::plat {

// Request numbers.
inline constexpr unsigned long kMemGetInfo = 0x80204d01;      // MTD_INFO_S out
inline constexpr unsigned long kMemErase = 0x40084d02;        // FLASH_ERASE_INFO_S in
inline constexpr unsigned long kMemGetBadBlock = 0x40084d0b;  // 64-bit byte offset in
inline constexpr unsigned long kNvramSet = 0x40615;           // NVRAM_ITEM_S in

inline constexpr uint8_t kMtdTypeNand = 4;  // MTD_INFO_S::ucType of NAND flash

inline constexpr size_t kNvramNameSize = 64;
inline constexpr size_t kNvramValueSize = 1024;

}  // namespace upd::plat

// The MTD device information record (32 bytes).
struct MTD_INFO_S {
  uint8_t ucType;  // 4: NAND flash
  uint32_t ulFlags;
  uint32_t ulSize;       // total size, bytes
  uint32_t ulEraseSize;  // erase block size, bytes
  uint32_t ulWriteSize;
  uint32_t ulOobSize;
  uint64_t ullPadding;  // obsolete, never read
};

// The MTD erase request (8 bytes).
struct FLASH_ERASE_INFO_S {
  uint32_t ulStart;   // first byte to erase
  uint32_t ulLength;  // bytes to erase
};

// The record exchanged with the nvram device (1088 bytes).
struct NVRAM_ITEM_S {
  char szName[upd::plat::kNvramNameSize];    // NUL-terminated, zero-filled
  char szValue[upd::plat::kNvramValueSize];  // value as text, NUL-terminated, zero-filled
};

// Issues any request on an open device: the ioctl result (-1 with errno set).
[[nodiscard]] int PLATFORM_Ioctl(int iFd, unsigned long ulRequest, void* pArg);

// MEMGETINFO: 0 with the record filled, or -1 with errno (ENOTTY and the like
// for a descriptor that is no MTD device).
[[nodiscard]] int PLATFORM_MtdGetInfo(int iFd, MTD_INFO_S* pstInfo);

// MEMERASE of the region: 0, or -1 with errno.
[[nodiscard]] int PLATFORM_MtdErase(int iFd, const FLASH_ERASE_INFO_S* pstErase);

// MEMGETBADBLOCK of the block at the byte offset: > 0 bad, 0 good, < 0 with
// errno (EOPNOTSUPP: the device keeps no bad-block information).
[[nodiscard]] int PLATFORM_MtdGetBadBlock(int iFd, uint64_t ullOffset);

// Fills the record: name and value cut to their fields, the rest zero.
void PLATFORM_FillNvramItem(NVRAM_ITEM_S* pstItem, const char* pszName, const char* pszValue);

// The nvram set request with the whole record: the ioctl result (0 when the
// device stored the value), errno as the driver left it.
[[nodiscard]] int PLATFORM_NvramSet(int iFd, const NVRAM_ITEM_S* pstItem);
