// Fuzz target: the command line of the "update" applet. The input is the
// words after the program name, each ended by a NUL; the parsed request then
// goes through the address check, the request's log lines and the package
// names, as the job does with it.
#include <cstdlib>
#include <cstring>

#include "app/cmdline.h"
#include "fuzz_support.h"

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
