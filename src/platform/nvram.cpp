// SPDX-License-Identifier: Apache-2.0
// Setting a value on the nvram device.
#include "platform/nvram.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/paths.h"

namespace {
constexpr const char* kMod = "update_nvram";
}  // namespace

int SetNvramValueWith(const char* pszDevice, const NVRAM_ITEM_S* pstItem) {
  int iFd = open(pszDevice, O_RDWR | O_CLOEXEC);
  if (iFd < 0) {
    UPD_LOG_ECHO(kMod, "open %s", pszDevice);
    return -1;
  }
  int iRet = 0;
  if (PLATFORM_NvramSet(iFd, pstItem) != 0) {
    // The fields are read within their bounds, terminated or not.
    UPD_LOG_ECHO(kMod, "Failed to set nvram value(%.*s) of %.*s, errno(%s)", static_cast<int>(sizeof(pstItem->szValue)),
                 pstItem->szValue, static_cast<int>(sizeof(pstItem->szName)), pstItem->szName, strerror(errno));
    iRet = -1;
  }
  close(iFd);
  return iRet;
}

int SetNvramValue(const NVRAM_ITEM_S* pstItem) { return SetNvramValueWith(upd::path::kNvramDev, pstItem); }
