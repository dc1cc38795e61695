// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the split of the package's 256-byte head text at "$" into its
// fields, with the decimal package checksum of the fourth field.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "package/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  // The head text area as the job holds it: 256 bytes, NUL-terminated or not.
  char szHeadInfo[256];
  memset(szHeadInfo, 0, sizeof(szHeadInfo));
  memcpy(szHeadInfo, pucData, ulSize < sizeof(szHeadInfo) ? ulSize : sizeof(szHeadInfo));
  PACKAGE_HEAD_INFO_S stInfo;
  memset(&stInfo, 0xa5, sizeof(stInfo));
  upd::SplitHeadInfo(szHeadInfo, &stInfo);

  // Every field ends inside its buffer.
  if (strnlen(stInfo.InnerVersion, sizeof(stInfo.InnerVersion)) == sizeof(stInfo.InnerVersion)) abort();
  if (strnlen(stInfo.szField1, sizeof(stInfo.szField1)) == sizeof(stInfo.szField1)) abort();
  if (strnlen(stInfo.PubVersion, sizeof(stInfo.PubVersion)) == sizeof(stInfo.PubVersion)) abort();
  if (strnlen(stInfo.szCrcSum, sizeof(stInfo.szCrcSum)) == sizeof(stInfo.szCrcSum)) abort();
  if (stInfo.iFields < 0 || stInfo.iFields > 4) abort();
  return 0;
}
