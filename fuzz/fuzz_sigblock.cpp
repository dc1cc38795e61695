// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the signature block parser. The input is the tail of a
// package; its first 4 bytes give how many bytes of package precede the tail
// (so short bodies and bodies beyond the head area are both reached). A
// parsed block must re-encode to the very bytes it was read from.
#include <cstdint>
#include <cstring>
#include <string>

#include "package/sigblock.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  if (ulSize < 4) return 0;
  const uint64_t ullBefore = upd::ReadLe32(pucData) & 0xfffff;
  const unsigned char* pucTail = pucData + 4;
  size_t ulTail = ulSize - 4;
  if (ulTail > upd::kSigMaxBlockSize) {  // the callers pass at most one block
    pucTail += ulTail - upd::kSigMaxBlockSize;
    ulTail = upd::kSigMaxBlockSize;
  }
  const uint64_t ullFile = ullBefore + ulTail;
  upd::SIG_BLOCK_S stBlock;
  std::string strWhy;
  const upd::SigParse eParse = upd::ParseSigBlock(pucTail, ulTail, ullFile, &stBlock, &strWhy);
  if (eParse != upd::SigParse::kSigned) {
    if (strWhy.empty()) abort();  // every refusal says why
    return 0;
  }
  if (stBlock.ulCount < 1 || stBlock.ulCount > upd::kSigMaxEntries) abort();
  const size_t ulBlock = stBlock.ulCount * upd::kSigEntrySize + upd::kSigTrailerSize;
  if (stBlock.ullBodySize + ulBlock != ullFile || stBlock.ullBodySize < 4096) abort();
  unsigned char aucAgain[upd::kSigMaxBlockSize];
  if (upd::EncodeSigBlock(stBlock.astEntry, stBlock.ulCount, stBlock.aucPatch, aucAgain) != ulBlock) abort();
  if (memcmp(aucAgain, pucTail + ulTail - ulBlock, ulBlock) != 0) abort();
  return 0;
}
