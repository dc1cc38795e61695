// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the fuzz targets: a temporary folder of this process for
// the parsers that read a file, and cutting the input into words.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace upd::fuzz {

// The folder is made once per process under $TMPDIR (or /tmp) and left for
// the runner to remove: libFuzzer ends a process with exit(), often mid-run.
inline const std::string& TempDir() {
  static const std::string s_strDir = [] {
    const char* pszBase = getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") + "/upd-fuzz-XXXXXX";
    if (mkdtemp(strTemplate.data()) == nullptr) abort();
    return strTemplate;
  }();
  return s_strDir;
}

inline std::string TempPath(const char* pszName) { return TempDir() + "/" + pszName; }

// Replaces the file with the bytes given; aborts when that fails (a broken
// rig, not a finding in the code under test).
inline void WriteFile(const std::string& strPath, const uint8_t* pucData, size_t ulSize) {
  int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (iFd < 0) abort();
  size_t ulDone = 0;
  while (ulDone < ulSize) {
    ssize_t lRet = write(iFd, pucData + ulDone, ulSize - ulDone);
    if (lRet <= 0) abort();
    ulDone += static_cast<size_t>(lRet);
  }
  close(iFd);
}

// Appends the input's words (each ended by a NUL, the last one need not be)
// to the words already held, up to ulMax words in all, and rebuilds argv.
struct WORDS_S {
  std::vector<std::string> astrWords;
  std::vector<char*> apszArgv;  // argv form: the words, then a null pointer
};

inline void SplitWords(const uint8_t* pucData, size_t ulSize, size_t ulMax, WORDS_S* pstWords) {
  std::string strWord;
  for (size_t i = 0; i < ulSize && pstWords->astrWords.size() < ulMax; ++i) {
    if (pucData[i] == '\0') {
      pstWords->astrWords.push_back(strWord);
      strWord.clear();
    } else {
      strWord.push_back(static_cast<char>(pucData[i]));
    }
  }
  if (!strWord.empty() && pstWords->astrWords.size() < ulMax) pstWords->astrWords.push_back(strWord);
  pstWords->apszArgv.clear();
  for (std::string& str : pstWords->astrWords) pstWords->apszArgv.push_back(str.data());
  pstWords->apszArgv.push_back(nullptr);
}

}  // namespace upd::fuzz
