// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the key handling of the boot-loader confirmation's answer
// reader. The input is the keys typed, read from a memory file.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/ending.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  int iFd = memfd_create("keys", 0);
  if (iFd < 0) abort();
  if (ulSize > 0 && write(iFd, pucData, ulSize) != static_cast<ssize_t>(ulSize)) abort();
  if (lseek(iFd, 0, SEEK_SET) != 0) abort();
  char* pszEcho = nullptr;
  size_t ulEcho = 0;
  FILE* pOut = open_memstream(&pszEcho, &ulEcho);
  if (pOut == nullptr) abort();

  char szAnswer[upd::kAnswerSize];
  memset(szAnswer, 0x5a, sizeof(szAnswer));
  UPDATE_ReadLineWith(iFd, pOut, szAnswer);
  if (strnlen(szAnswer, sizeof(szAnswer)) == sizeof(szAnswer)) abort();
  // Only printable characters are kept.
  for (const char* p = szAnswer; *p != '\0'; ++p) {
    if (*p < 0x20 || *p > 0x7e) abort();
  }
  fclose(pOut);
  free(pszEcho);
  close(iFd);
  return 0;
}
