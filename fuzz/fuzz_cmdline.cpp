// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the command line of the "update" applet. The input is the
// words after the program name, each ended by a NUL; the parsed request then
// goes through the address check, the request's log lines, the package names
// and the hand-over's parameter encoders, as the job does with it.
#include <cstdlib>
#include <cstring>

#include "app/cmdline.h"
#include "app/handover.h"
#include "fuzz_support.h"
#include "job/handover_tools.h"

namespace {

constexpr size_t kMaxWords = 48;

// A text field of the request ends inside it.
template <size_t N>
void CheckField(const char (&szField)[N]) {
  if (strnlen(szField, N) == N) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  upd::fuzz::WORDS_S stWords;
  stWords.astrWords.emplace_back("update");
  upd::fuzz::SplitWords(pucData, ulSize, kMaxWords, &stWords);
  const int argc = static_cast<int>(stWords.astrWords.size());
  char** argv = stWords.apszArgv.data();

  UPDATE_PARA_S stPara;
  memset(&stPara, 0xa5, sizeof(stPara));
  char szWords[upd::kParaWordsSize] = {};
  const int iRet = UPDATE_ParseArgs(argc, argv, &stPara, szWords);
  if (iRet != 0 && iRet != -1) abort();
  CheckField(szWords);
  CheckField(stPara.szRemote);
  CheckField(stPara.szUser);
  CheckField(stPara.szPassword);
  CheckField(stPara.szPath);
  CheckField(stPara.szCloudUrl);

  // The command-line hand-over's text, and the self-replacement's on the same
  // request: both stay within their 511 characters.
  char szUpdatePara[upd::kUpdateParaSize] = {};
  UPDATE_EncodeUpdatePara(&stPara, szWords, szUpdatePara);
  CheckField(szUpdatePara);
  char szPassPara[upd::kUpdateParaSize] = {};
  UPDATE_EncodeImageType(stPara.UpdateType, false, szPassPara);
  UPDATE_EncodeOptions(stPara.ForceFlag, stPara.RebootFlag, szPassPara);
  upd::AppendUpdateParaWords(szPassPara, szWords);
  CheckField(szPassPara);

  UPDATE_LogRequest(argc, argv, &stPara);
  if (UPDATE_CheckRemoteAddr(&stPara) == 0) {
    char szRemoteName[upd::kPackageNameSize];
    char szLocalPath[upd::kPackageNameSize];
    UPDATE_GetPackageName(&stPara, szRemoteName, szLocalPath);
    CheckField(szRemoteName);
    CheckField(szLocalPath);
  }
  return 0;
}
