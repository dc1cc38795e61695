// SPDX-License-Identifier: Apache-2.0
// MTD and nvram requests: one ioctl each, result and errno passed back.
#include "platform/device.h"

#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>

#include <cstddef>

#include "platform/text.h"

// Our records and numbers must match the kernel's MTD user interface exactly.
static_assert(upd::plat::kMemGetInfo == MEMGETINFO);
static_assert(upd::plat::kMemErase == MEMERASE);
static_assert(upd::plat::kMemGetBadBlock == MEMGETBADBLOCK);
static_assert(upd::plat::kMtdTypeNand == MTD_NANDFLASH);
static_assert(sizeof(MTD_INFO_S) == 32 && sizeof(MTD_INFO_S) == sizeof(mtd_info_user));
static_assert(offsetof(MTD_INFO_S, ucType) == offsetof(mtd_info_user, type));
static_assert(offsetof(MTD_INFO_S, ulSize) == offsetof(mtd_info_user, size));
static_assert(offsetof(MTD_INFO_S, ulEraseSize) == offsetof(mtd_info_user, erasesize));
static_assert(offsetof(MTD_INFO_S, ulOobSize) == offsetof(mtd_info_user, oobsize));
static_assert(sizeof(FLASH_ERASE_INFO_S) == 8 && sizeof(FLASH_ERASE_INFO_S) == sizeof(erase_info_user));
static_assert(offsetof(FLASH_ERASE_INFO_S, ulStart) == offsetof(erase_info_user, start));
static_assert(offsetof(FLASH_ERASE_INFO_S, ulLength) == offsetof(erase_info_user, length));
static_assert(sizeof(NVRAM_ITEM_S) == 1088 && offsetof(NVRAM_ITEM_S, szValue) == 64);

int PLATFORM_Ioctl(int iFd, unsigned long ulRequest, void* pArg) { return ioctl(iFd, ulRequest, pArg); }

int PLATFORM_MtdGetInfo(int iFd, MTD_INFO_S* pstInfo) { return PLATFORM_Ioctl(iFd, upd::plat::kMemGetInfo, pstInfo); }

int PLATFORM_MtdErase(int iFd, const FLASH_ERASE_INFO_S* pstErase) {
  // The driver only reads the region; the ioctl interface is not const-aware.
  FLASH_ERASE_INFO_S stErase = *pstErase;
  return PLATFORM_Ioctl(iFd, upd::plat::kMemErase, &stErase);
}

int PLATFORM_MtdGetBadBlock(int iFd, uint64_t ullOffset) {
  // The kernel reads a 64-bit loff_t whatever the word size.
  int64_t llOffset = static_cast<int64_t>(ullOffset);
  return PLATFORM_Ioctl(iFd, upd::plat::kMemGetBadBlock, &llOffset);
}

void PLATFORM_FillNvramItem(NVRAM_ITEM_S* pstItem, const char* pszName, const char* pszValue) {
  upd::CopyField(pstItem->szName, pszName);
  upd::CopyField(pstItem->szValue, pszValue);
}

int PLATFORM_NvramSet(int iFd, const NVRAM_ITEM_S* pstItem) {
  NVRAM_ITEM_S stItem = *pstItem;
  return PLATFORM_Ioctl(iFd, upd::plat::kNvramSet, &stItem);
}
