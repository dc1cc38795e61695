// SPDX-License-Identifier: Apache-2.0
// Signature block layout, parser, encoder and checksum patch.
#include "package/sigblock.h"

#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace upd {

namespace {

// Finds, reads and writes the signature block at the end of a package, and builds the signature
// message from a digest. The block is a run of entries followed by a trailer with the magic, the
// entry count and the patch, so the parser starts from the trailer and works backwards.
// SolveSigPatch runs the checksum register backwards to find the four patch bytes that bring it to
// a chosen value. EncodeSigBlock and ParseSigBlock must keep the same layout.
constexpr uint32_t kPoly = 0x04C11DB7u;  // package checksum polynomial, MSB first
constexpr size_t kHeadArea = 4096;       // the package checksum starts here

// Undoes one zero-bit step of the MSB-first register: the polynomial's low
// bit is 1 and a plain shift leaves bit 0 clear, so bit 0 tells whether the
// polynomial was added.
uint32_t StepBack(uint32_t ulReg) {
  // The forward step adds the polynomial when the bit it shifts out is 1, so that bit is put back
  // at the top: 0x04C11DB7 steps back to 0x80000000.
  if (ulReg & 1u) return ((ulReg ^ kPoly) >> 1) | 0x80000000u;
  return ulReg >> 1;
}

bool TailHoldsMagic(const unsigned char* pucTail, size_t ulTailLen) {
  // Adding on the left lets a tail shorter than the magic end the loop at once; subtracting from
  // the unsigned length would wrap.
  for (size_t i = 0; i + kSigMagicSize <= ulTailLen; ++i) {
    if (memcmp(pucTail + i, kSigMagic, kSigMagicSize) == 0) return true;
  }
  return false;
}

}  // namespace

SigParse ParseSigBlock(const unsigned char* pucTail, size_t ulTailLen, uint64_t ullFileSize, SIG_BLOCK_S* pstBlock,
                       std::string* pstrWhy) {
  *pstBlock = SIG_BLOCK_S{};
  if (ulTailLen > ullFileSize) ulTailLen = static_cast<size_t>(ullFileSize);
  const unsigned char* pucTrailer = ulTailLen >= kSigTrailerSize ? pucTail + ulTailLen - kSigTrailerSize : nullptr;
  if (pucTrailer == nullptr || memcmp(pucTrailer, kSigMagic, kSigMagicSize) != 0) {
    // A magic elsewhere in the tail separates a damaged block from a package that has none.
    if (TailHoldsMagic(pucTail, ulTailLen)) {
      *pstrWhy = "signature block malformed: truncated (its magic is not at the end of the file)";
      return SigParse::kMalformed;
    }
    *pstrWhy = "package has no signature block";
    return SigParse::kNone;
  }
  const uint32_t ulCount = ReadLe32(pucTrailer + kSigMagicSize);
  // The count comes from the file, so it is bounded before it sizes the block and drives the
  // copies.
  if (ulCount < 1 || ulCount > kSigMaxEntries) {
    *pstrWhy = "signature block malformed: " + std::to_string(ulCount) + " entries (1 to 4 allowed)";
    return SigParse::kMalformed;
  }
  const size_t ulBlock = ulCount * kSigEntrySize + kSigTrailerSize;
  // The tail must hold the whole block, and the file must still have a full head area in front of
  // it.
  if (ulTailLen < ulBlock || ullFileSize < kHeadArea + ulBlock) {
    *pstrWhy = "signature block malformed: the file is too short for its " + std::to_string(ulCount) +
               " entries and a package head";
    return SigParse::kMalformed;
  }
  const unsigned char* pucEntries = pucTail + ulTailLen - ulBlock;
  for (uint32_t i = 0; i < ulCount; ++i) {
    memcpy(pstBlock->astEntry[i].aucKeyId, pucEntries + i * kSigEntrySize, kSigKeyIdSize);
    memcpy(pstBlock->astEntry[i].aucSignature, pucEntries + i * kSigEntrySize + kSigKeyIdSize, kSigSignatureSize);
  }
  memcpy(pstBlock->aucPatch, pucTrailer + kSigMagicSize + 4, sizeof(pstBlock->aucPatch));
  pstBlock->ulCount = ulCount;
  pstBlock->ullBodySize = ullFileSize - ulBlock;
  return SigParse::kSigned;
}

size_t EncodeSigBlock(const SIG_ENTRY_S* pstEntries, uint32_t ulCount, const unsigned char aucPatch[4],
                      unsigned char* pucOut) {
  size_t ulAt = 0;
  for (uint32_t i = 0; i < ulCount; ++i) {
    memcpy(pucOut + ulAt, pstEntries[i].aucKeyId, kSigKeyIdSize);
    memcpy(pucOut + ulAt + kSigKeyIdSize, pstEntries[i].aucSignature, kSigSignatureSize);
    ulAt += kSigEntrySize;
  }
  // The trailer follows the last entry directly; pucOut needs room for ulCount entries and the
  // trailer.
  memcpy(pucOut + ulAt, kSigMagic, kSigMagicSize);
  WriteLe32(pucOut + ulAt + kSigMagicSize, ulCount);
  memcpy(pucOut + ulAt + kSigMagicSize + 4, aucPatch, 4);
  return ulAt + kSigTrailerSize;
}

void SolveSigPatch(uint32_t ulRegister, uint32_t ulTarget, unsigned char aucPatch[4]) {
  uint32_t ulBack = ulTarget;
  for (int i = 0; i < 32; ++i) ulBack = StepBack(ulBack);
  // Feeding a 32-bit word equals XORing it into the register and taking 32 zero-bit steps, so the
  // word is the difference between the current register and the rewound target. For target 0 the
  // rewound value is 0 and the patch is the register itself: 0x12345678 gives 12 34 56 78.
  const uint32_t ulWord = ulRegister ^ ulBack;  // taken most significant byte first
  aucPatch[0] = static_cast<unsigned char>(ulWord >> 24);
  aucPatch[1] = static_cast<unsigned char>(ulWord >> 16);
  aucPatch[2] = static_cast<unsigned char>(ulWord >> 8);
  aucPatch[3] = static_cast<unsigned char>(ulWord);
}

void SigMessage(const unsigned char aucDigest[kSigDigestSize], unsigned char aucMessage[kSigMessageSize]) {
  memcpy(aucMessage, kSigMagic, kSigMagicSize);
  memcpy(aucMessage + kSigMagicSize, aucDigest, kSigDigestSize);
}

std::string SigKeyIdHex(const unsigned char aucKeyId[kSigKeyIdSize]) {
  char szHex[2 * kSigKeyIdSize + 1];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL needs the
  // extra byte of szHex.
  for (size_t i = 0; i < kSigKeyIdSize; ++i) snprintf(szHex + 2 * i, 3, "%02x", aucKeyId[i]);
  return std::string(szHex, 2 * kSigKeyIdSize);
}

}  // namespace upd
