// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the version file reader ("/.version" on the recorder) on a
// file of the input's content, and the build date suffix made from what it
// read.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "platform/sysinfo.h"

namespace {

template <size_t N>
void CheckField(const char (&szField)[N]) {
  if (strnlen(szField, N) == N) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  const std::string strFile = upd::fuzz::TempPath("version");
  upd::fuzz::WriteFile(strFile, pucData, ulSize);
  VERSION_INFO_S stInfo{};
  if (UPDATE_ReadVersionFileWith(strFile.c_str(), stInfo.PubVersion, stInfo.NewPubVersion, stInfo.InnerVersion,
                                 stInfo.BuildDate, stInfo.BuildTime) != 0) {
    abort();  // the file exists: it must open
  }
  CheckField(stInfo.PubVersion);
  CheckField(stInfo.NewPubVersion);
  CheckField(stInfo.InnerVersion);
  CheckField(stInfo.BuildDate);
  CheckField(stInfo.BuildTime);
  UPDATE_AppendBuildDate(stInfo.BuildDate, stInfo.NewPubVersion);
  CheckField(stInfo.NewPubVersion);
  return 0;
}
