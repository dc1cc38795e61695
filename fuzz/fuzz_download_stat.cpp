// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the download statistics record read back from its file, alone
// and folded into a progress value. The input is the file's content.
#include <cstdlib>

#include "fetch/download_stat.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  const std::string strStat = upd::fuzz::TempPath("download_stat.log");
  upd::fuzz::WriteFile(strStat, pucData, ulSize);
  uint32_t ulRate = 7;
  uint32_t ulStat = 7;
  UPDATE_ReadDownloadStatWith(strStat.c_str(), &ulRate, &ulStat);

  // The fold removes the file on a failed state; it is written again each run.
  uint32_t ulValue = ulSize % 101;
  UPDATE_FoldDownloadRateWith(strStat.c_str(), &ulValue);
  return 0;
}
