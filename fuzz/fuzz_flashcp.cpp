// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the option parser of the flashcp applet. The input is the
// words after the applet name, each ended by a NUL.
#include <cstdlib>

#include "flash/applets.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  upd::fuzz::WORDS_S stWords;
  stWords.astrWords.emplace_back("flashcp");
  upd::fuzz::SplitWords(pucData, ulSize, 16, &stWords);

  FLASHCP_ARGS_S stArgs;
  const int iRet = FLASHCP_ParseArgs(static_cast<int>(stWords.astrWords.size()), stWords.apszArgv.data(), &stArgs);
  if (iRet != 0 && iRet != 1) abort();
  if (iRet == 0 && (stArgs.pszSource == nullptr || stArgs.pszDevice == nullptr)) abort();
  return 0;
}
