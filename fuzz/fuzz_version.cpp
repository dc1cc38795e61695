// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the version grammar (ver_parse) and the comparison of a
// package's version with the installed one (ver_cmp). The input holds the two
// versions, separated by a NUL.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "package/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  upd::fuzz::WORDS_S stWords;
  upd::fuzz::SplitWords(pucData, ulSize, 2, &stWords);
  while (stWords.astrWords.size() < 2) stWords.astrWords.emplace_back();
  const char* pszImage = stWords.astrWords[0].c_str();
  const char* pszBoard = stWords.astrWords[1].c_str();

  for (const char* psz : {pszImage, pszBoard}) {
    char szValue[upd::kVerValueSize];
    char szType[upd::kVerTypeSize];
    int iCustom = -1;
    memset(szValue, 0x5a, sizeof(szValue));
    memset(szType, 0x5a, sizeof(szType));
    const int iValid = ver_parse(psz, szValue, szType, &iCustom);
    if (iValid != 0 && iValid != 1) abort();
    if (iValid == 1 &&
        (strnlen(szValue, sizeof(szValue)) == sizeof(szValue) || strnlen(szType, sizeof(szType)) == sizeof(szType))) {
      abort();
    }
  }
  const int iCmp = ver_cmp(pszImage, pszBoard);
  if (iCmp < -1 || iCmp > 1) abort();
  return 0;
}
