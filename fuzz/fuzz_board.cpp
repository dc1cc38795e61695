// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the compatible board list of a package (1792 bytes, split in
// place) against the board type. The input is the board type, a NUL, then the
// list's bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "package/package.h"
#include "package/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  const uint8_t* pucNul = static_cast<const uint8_t*>(memchr(pucData, 0, ulSize));
  const size_t ulBoardLen = pucNul != nullptr ? static_cast<size_t>(pucNul - pucData) : ulSize;
  std::string strBoard(reinterpret_cast<const char*>(pucData), ulBoardLen);
  const uint8_t* pucList = pucNul != nullptr ? pucNul + 1 : pucData + ulSize;
  const size_t ulListLen = static_cast<size_t>(pucData + ulSize - pucList);

  char szCompatList[upd::kCompatListSize];
  memset(szCompatList, 0, sizeof(szCompatList));
  memcpy(szCompatList, pucList, ulListLen < sizeof(szCompatList) ? ulListLen : sizeof(szCompatList));
  const int iRet = UPDATE_CheckBoardCompatible(szCompatList, strBoard.c_str());
  if (iRet != 0 && iRet != -1) abort();
  return 0;
}
