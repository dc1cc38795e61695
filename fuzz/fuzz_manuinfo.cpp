// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the adaptation of a customization archive's manufacturing-info
// file against the kernel's environment listing. The input is the listing, a
// NUL, then the file; both are written to files of this process.
#include <cstdlib>
#include <cstring>

#include "custom/manuinfo.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  const uint8_t* pucNul = static_cast<const uint8_t*>(memchr(pucData, 0, ulSize));
  const size_t ulEnvLen = pucNul != nullptr ? static_cast<size_t>(pucNul - pucData) : 0;
  const uint8_t* pucSrc = pucNul != nullptr ? pucNul + 1 : pucData;
  const size_t ulSrcLen = static_cast<size_t>(pucData + ulSize - pucSrc);

  const std::string strEnv = upd::fuzz::TempPath("env");
  const std::string strSrc = upd::fuzz::TempPath("manuinfo.txt");
  const std::string strDst = upd::fuzz::TempPath("manuinfoTmp.txt");
  upd::fuzz::WriteFile(strEnv, pucData, ulEnvLen);
  upd::fuzz::WriteFile(strSrc, pucSrc, ulSrcLen);
  if (UPDATE_AdaptManuInfoWith(strSrc.c_str(), strDst.c_str(), strEnv.c_str()) != 0) abort();  // plain paths
  return 0;
}
