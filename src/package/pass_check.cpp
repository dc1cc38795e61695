// SPDX-License-Identifier: Apache-2.0
// The one-pass package checks (see pass_check.h). Only builds that verify
// signatures compute the digest, and only they link libcrypto.
#include "package/pass_check.h"

#include <cstring>

#include "package/crc.h"
#include "package/package.h"
#include "sig_config.h"
#if UPDATE_SIGNATURE_MODE != 0
#include <openssl/evp.h>
#endif

namespace upd {

namespace {

// Runs a package's bytes through the checksum and, when a digest context exists, through SHA-512,
// while a tail buffer keeps the most recent bytes. Update feeds the checksum, advances the size
// and then shifts the tail; with a context, the bytes pushed out of the tail are hashed in file
// order. FinishDigest hashes the part of the tail that belongs to the body and closes the context.
// Chunks must come in file order, and FinishDigest after the last one.
constexpr bool kDigestBuilt = UPDATE_SIGNATURE_MODE != 0;

#if UPDATE_SIGNATURE_MODE != 0
void* SigDigestBegin() {
  EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
  // A context that cannot be initialised is freed here, so the caller gets either a ready one or
  // nullptr.
  if (pCtx != nullptr && EVP_DigestInit_ex(pCtx, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(pCtx);
    pCtx = nullptr;
  }
  return pCtx;
}

bool SigDigestUpdate(void* pvCtx, const void* pvData, size_t ulLen) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(pvCtx), pvData, ulLen) == 1;
}

bool SigDigestFinal(void* pvCtx, unsigned char aucDigest[kSigDigestSize]) {
  unsigned int uiLen = 0;
  return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(pvCtx), aucDigest, &uiLen) == 1 && uiLen == kSigDigestSize;
}

void SigDigestEnd(void* pvCtx) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(pvCtx)); }
#else
// Never called: the callers test kDigestBuilt first.
[[maybe_unused]] void* SigDigestBegin() { return nullptr; }
[[maybe_unused]] bool SigDigestUpdate(void* /*pvCtx*/, const void* /*pvData*/, size_t /*ulLen*/) { return false; }
[[maybe_unused]] bool SigDigestFinal(void* /*pvCtx*/, unsigned char* /*pucDigest*/) { return false; }
[[maybe_unused]] void SigDigestEnd(void* /*pvCtx*/) {}
#endif

}  // namespace

PackagePass::PackagePass(bool bDigest) {
  if constexpr (kDigestBuilt) {
    if (bDigest) {
      m_pvDigest = SigDigestBegin();
      // After a failure the checksum and the tail still work; Ok() reports that the digest is
      // missing.
      m_bOk = m_pvDigest != nullptr;
    }
  } else {
    (void)bDigest;
  }
}

PackagePass::~PackagePass() {
  if constexpr (kDigestBuilt) SigDigestEnd(m_pvDigest);
}

void PackagePass::Digest(const unsigned char* pucData, size_t ulLen) {
  if constexpr (kDigestBuilt) {
    // A failure sticks in m_bOk, so FinishDigest refuses the result even if later updates succeed.
    if (ulLen != 0 && !SigDigestUpdate(m_pvDigest, pucData, ulLen)) m_bOk = false;
  }
}

void PackagePass::Update(const void* pvData, size_t ulLen) {
  const auto* pucData = static_cast<const unsigned char*>(pvData);
  if (ulLen == 0) return;
  // The checksum covers everything from the end of the head area on.
  if (m_ullSize + ulLen > kHeadAreaSize) {
    // A chunk may straddle the boundary: with 4000 bytes seen and 200 arriving, 96 are skipped and
    // 104 enter the checksum.
    const size_t ulSkip = m_ullSize < kHeadAreaSize ? static_cast<size_t>(kHeadAreaSize - m_ullSize) : 0;
    m_ulCrc = Crc32MpegUpdate(pucData + ulSkip, ulLen - ulSkip, m_ulCrc);
  }
  m_ullSize += ulLen;
  if (m_pvDigest == nullptr) {
    // Only the tail is kept: the last bytes of the package.
    if (ulLen >= kSigMaxBlockSize) {
      memcpy(m_aucTail, pucData + ulLen - kSigMaxBlockSize, kSigMaxBlockSize);
      m_ulTail = kSigMaxBlockSize;
      return;
    }
    const size_t ulKeep = m_ulTail + ulLen > kSigMaxBlockSize ? kSigMaxBlockSize - ulLen : m_ulTail;
    memmove(m_aucTail, m_aucTail + (m_ulTail - ulKeep), ulKeep);
    memcpy(m_aucTail + ulKeep, pucData, ulLen);
    m_ulTail = ulKeep + ulLen;
    return;
  }
  // The digest takes what falls out of the held-back tail.
  if (ulLen >= kSigMaxBlockSize) {
    // The old tail precedes this chunk in the file, so it must be hashed first.
    Digest(m_aucTail, m_ulTail);
    Digest(pucData, ulLen - kSigMaxBlockSize);
    memcpy(m_aucTail, pucData + ulLen - kSigMaxBlockSize, kSigMaxBlockSize);
    m_ulTail = kSigMaxBlockSize;
    return;
  }
  // Cannot exceed m_ulTail, as ulLen is below the maximum here: with a full tail, 10 new bytes
  // push out the 10 oldest.
  const size_t ulOut = m_ulTail + ulLen > kSigMaxBlockSize ? m_ulTail + ulLen - kSigMaxBlockSize : 0;
  Digest(m_aucTail, ulOut);
  memmove(m_aucTail, m_aucTail + ulOut, m_ulTail - ulOut);
  memcpy(m_aucTail + (m_ulTail - ulOut), pucData, ulLen);
  m_ulTail = m_ulTail - ulOut + ulLen;
}

int PackagePass::FinishDigest(uint64_t ullBody, unsigned char aucDigest[kSigDigestSize]) {
  if constexpr (kDigestBuilt) {
    const uint64_t ullHashed = m_ullSize - m_ulTail;
    // Hashed bytes cannot be taken back, so the body must end within the tail. With 10000 bytes
    // seen and 100 held back, a body of 9960 hashes 60 more.
    if (m_pvDigest == nullptr || !m_bOk || ullBody < ullHashed || ullBody > m_ullSize) return -1;
    Digest(m_aucTail, static_cast<size_t>(ullBody - ullHashed));
    const bool bDone = m_bOk && SigDigestFinal(m_pvDigest, aucDigest);
    SigDigestEnd(m_pvDigest);
    // Cleared so that a second call returns -1 and the destructor does not free the context again.
    m_pvDigest = nullptr;
    return bDone ? 0 : -1;
  } else {
    (void)ullBody;
    (void)aucDigest;
    return -1;
  }
}

}  // namespace upd
