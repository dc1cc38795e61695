// SPDX-License-Identifier: Apache-2.0
// The flash_eraseall applet: erase a whole MTD device block by block,
// skipping the blocks the driver reports bad. Failures are printed with the
// APPLET_ routines; the process status goes back to the entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "flash/applet_io.h"
#include "flash/applets.h"
#include "platform/device.h"

namespace {

void ShowEraseProgress(uint32_t ulEraseSize, uint32_t ulOffset, uint32_t ulDevSize) {
  char szLine[128];
  ERASEALL_FormatProgress(szLine, sizeof(szLine), ulEraseSize, ulOffset, ulDevSize);
  fputs(szLine, stdout);
  fflush(nullptr);
}

// Bad-block answer for one block: 1 skip it, 0 erase it, -1 failed. Clears
// *pbCheck when the device keeps no bad-block information (NOR).
int CheckBadBlock(int iFd, uint32_t ulOffset, bool bNand, bool* pbCheck) {
  int iRet = PLATFORM_MtdGetBadBlock(iFd, ulOffset);
  if (iRet > 0) {
    printf("update: \nSkipping bad block at 0x%08x\n", ulOffset);
    fflush(stdout);
    return 1;
  }
  if (iRet == 0) return 0;
  if (errno == EOPNOTSUPP) {
    if (bNand) {
      APPLET_Error("bad block check not available\n");
      return -1;
    }
    *pbCheck = false;
    return 0;
  }
  APPLET_Error("MEMGETBADBLOCK error (error %s)\n", strerror(errno));
  return -1;
}

}  // namespace

int ERASEALL_FormatProgress(char* pszOut, size_t ulSize, uint32_t ulEraseSize, uint32_t ulOffset, uint32_t ulDevSize) {
  const uint64_t ullPercent = ulDevSize == 0 ? 0 : static_cast<uint64_t>(ulOffset) * 100u / ulDevSize;
  return snprintf(pszOut, ulSize, "\rErasing %u Kibyte @ %x - %2u%% complete.", ulEraseSize / 1024, ulOffset,
                  static_cast<unsigned>(ullPercent));
}

int flash_eraseall_main(int argc, char** argv) {
  const char* pszDevice = argc > 1 ? argv[1] : "";
  upd::FdGuard stDev(APPLET_Open(pszDevice, O_RDWR));
  if (!stDev.Valid()) return 1;
  struct stat stDevStat = {};
  if (fstat(stDev.Get(), &stDevStat) != 0 || !S_ISCHR(stDevStat.st_mode)) {
    APPLET_Error("%s: not a char device\n", pszDevice);
    return 1;
  }
  MTD_INFO_S stInfo = {};
  if (APPLET_Ioctl(stDev.Get(), upd::plat::kMemGetInfo, &stInfo) < 0) return 1;
  // Stepping by an erase block of 0 would never end.
  if (stInfo.ulEraseSize == 0) {
    APPLET_Error("%s is not a MTD flash device\n", pszDevice);
    return 1;
  }
  const bool bNand = stInfo.ucType == upd::plat::kMtdTypeNand;
  bool bCheck = true;
  FLASH_ERASE_INFO_S stErase = {0, stInfo.ulEraseSize};
  for (uint64_t ullOffset = 0; ullOffset < stInfo.ulSize; ullOffset += stInfo.ulEraseSize) {
    const uint32_t ulOffset = static_cast<uint32_t>(ullOffset);
    if (bCheck) {
      int iBad = CheckBadBlock(stDev.Get(), ulOffset, bNand, &bCheck);
      if (iBad < 0) return 1;
      if (iBad > 0) continue;
    }
    ShowEraseProgress(stInfo.ulEraseSize, ulOffset, stInfo.ulSize);
    stErase.ulStart = ulOffset;
    if (APPLET_Ioctl(stDev.Get(), upd::plat::kMemErase, &stErase) < 0) return 1;
  }
  ShowEraseProgress(stInfo.ulEraseSize, stInfo.ulSize, stInfo.ulSize);
  putchar('\n');
  fflush(stdout);
  return 0;
}
