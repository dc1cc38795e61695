// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the package head area, the sub-image table reader and the
// extraction of every listed sub-image. The input is a whole package file.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "package/package.h"
#include "platform/text.h"

namespace {

// A larger count is cut to its low 10 bits (the package is changed, and the
// checks below compare with the changed one): the entries past the input's
// end read as zero anyway, and a block of millions of entries only makes
// each run slow.
constexpr uint32_t kMaxFuzzCount = 0x3ff;

void CheckHeadRoundTrip(const uint8_t* pucData, size_t ulSize) {
  unsigned char aucHead[upd::kHeadAreaSize] = {};
  memcpy(aucHead, pucData, ulSize < sizeof(aucHead) ? ulSize : sizeof(aucHead));
  PACKAGE_HEAD_S stHead;
  upd::DecodeHead(aucHead, &stHead);
  unsigned char aucAgain[upd::kHeadAreaSize];
  upd::EncodeHead(stHead, aucAgain);
  if (memcmp(aucHead, aucAgain, sizeof(aucHead)) != 0) abort();  // the layout must round-trip exactly
}

std::vector<uint8_t> Slurp(const std::string& strPath) {
  std::vector<uint8_t> aucData;
  FILE* pFile = fopen(strPath.c_str(), "rb");
  if (pFile == nullptr) abort();
  uint8_t aucBuf[4096];
  for (size_t ulGot; (ulGot = fread(aucBuf, 1, sizeof(aucBuf), pFile)) > 0;)
    aucData.insert(aucData.end(), aucBuf, aucBuf + ulGot);
  fclose(pFile);
  return aucData;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  CheckHeadRoundTrip(pucData, ulSize);

  std::vector<uint8_t> aucPackage(pucData, pucData + ulSize);
  if (aucPackage.size() >= upd::kCountOffset + 4 && upd::ReadLe32(&aucPackage[upd::kCountOffset]) > kMaxFuzzCount) {
    aucPackage[upd::kCountOffset + 1] &= 0x03;
    aucPackage[upd::kCountOffset + 2] = 0;
    aucPackage[upd::kCountOffset + 3] = 0;
  }
  const std::string strPackage = upd::fuzz::TempPath("Program.bin");
  const std::string strOut = upd::fuzz::TempPath("sub.bin");
  upd::fuzz::WriteFile(strPackage, aucPackage.data(), aucPackage.size());

  PACKAGE_TABLE_S stTable;
  if (UPDATE_GetFileStruct(strPackage.c_str(), &stTable) != 0) return 0;
  // The positions the installation looks up, and one past the table.
  for (uint32_t ulPos = 0; ulPos <= stTable.ulSubImageCount && ulPos < 2 * upd::kImageKindCount; ++ulPos) {
    if (!upd::HasSubImage(stTable, ulPos)) continue;
    const PACKAGE_FILE_S& stEntry = upd::GetSubImage(stTable, ulPos);
    (void)strnlen(stEntry.FileName, sizeof(stEntry.FileName));
    if (UPDATE_UnpackFile(strPackage.c_str(), stEntry.FileOffset, stEntry.FileLength, strOut.c_str()) != 0) {
      continue;
    }
    // The payload is what the package holds of it: no more, no less.
    const uint64_t ullHeld = stEntry.FileOffset < ulSize ? ulSize - stEntry.FileOffset : 0;
    const uint64_t ullWant = stEntry.FileLength < ullHeld ? stEntry.FileLength : ullHeld;
    struct stat stOut {};
    if (stat(strOut.c_str(), &stOut) != 0 || static_cast<uint64_t>(stOut.st_size) != ullWant) abort();
    if (ullWant != 0 && memcmp(Slurp(strOut).data(), &aucPackage[stEntry.FileOffset], ullWant) != 0) abort();
  }
  return 0;
}
