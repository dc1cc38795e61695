// SPDX-License-Identifier: Apache-2.0
// Package signature verification with libcrypto (EVP: SHA-256, SHA-512,
// Ed25519). The package is read through one page-aligned 256 KiB buffer, so
// memory stays flat in the package's size.
#include "package/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "package/aligned_buffer.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/pass_check.h"
#include "package/result.h"
#include "platform/guards.h"
#include "platform/log.h"

namespace upd {

namespace {

// Decides whether a package may be used: the tail is parsed for a signature block, entries with
// known key ids are picked out, and only then is the package digest requested and the signatures
// tried. The file route and the one-pass route share VerifyTail and VerifyBlock and differ in the
// digest callback they hand in. Results gather in one SIG_VERDICT_S, which both Verify entry
// points reset first; the Check functions then log it and turn it into a return code.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

#if UPDATE_SIGNING_KEY_COUNT > 0
constexpr SIG_PUBKEY_S kBuiltIn[] = {UPDATE_SIGNING_KEY_BYTES};
#else
// C++ has no zero-length arrays, so a build without keys still needs one element. The count handed
// out beside it keeps the key loops from reaching it.
constexpr SIG_PUBKEY_S kBuiltIn[1] = {};
#endif

// Reads the last bytes of the file (at most one whole block).
int ReadTail(int fd, uint64_t ullSize, unsigned char* pucTail, size_t* pulLen) {
  // A 1000-byte file gives 304 bytes from offset 696; a 100-byte file is read whole from offset 0.
  const size_t ulWant = ullSize < kSigMaxBlockSize ? static_cast<size_t>(ullSize) : kSigMaxBlockSize;
  size_t ulGot = 0;
  while (ulGot < ulWant) {
    ssize_t lRead = upd::PreadRetry(fd, pucTail + ulGot, ulWant - ulGot, static_cast<off_t>(ullSize - ulWant + ulGot));
    // End of file before ulWant bytes counts as a failure too: the parser finds the trailer by its
    // distance from the end, so a short tail would be misread.
    if (lRead <= 0) return -1;
    ulGot += static_cast<size_t>(lRead);
  }
  *pulLen = ulGot;
  return 0;
}

// The entries whose key id names one of the keys: index of the key, or -1.
int KeyIndexOf(const SIG_ENTRY_S& stEntry, const unsigned char (*paucIds)[kSigKeyIdSize], size_t ulKeys) {
  for (size_t k = 0; k < ulKeys; ++k) {
    if (memcmp(stEntry.aucKeyId, paucIds[k], kSigKeyIdSize) == 0) return static_cast<int>(k);
  }
  return -1;
}

// Leaves bSigned and ullSignedSize as they are, so a refused verdict can still say that a block
// was present.
void Refuse(SIG_VERDICT_S* pstVerdict, std::string strWhy) {
  pstVerdict->bAccepted = false;
  pstVerdict->strWhy = std::move(strWhy);
}

// The digest of the signed part: 0, or -1 with errno set.
using DIGEST_FN = std::function<int(uint64_t ullBody, unsigned char aucDigest[kSigDigestSize])>;

// Checks the entries of a parsed block against the keys.
void VerifyBlock(const SIG_BLOCK_S& stBlock, const SIG_PUBKEY_S* pstKeys, size_t ulKeys, const DIGEST_FN& fnDigest,
                 SIG_VERDICT_S* pstVerdict) {
  unsigned char aucIds[kSigMaxEntries][kSigKeyIdSize] = {};
  // aucIds has four rows, so keys past the fourth are not considered. Row k belongs to pstKeys[k],
  // which lets an index found in the ids be used on the keys.
  const size_t ulIds = ulKeys < kSigMaxEntries ? ulKeys : kSigMaxEntries;
  for (size_t k = 0; k < ulIds; ++k) {
    if (SigKeyId(pstKeys[k].aucRaw, aucIds[k]) != 0) return Refuse(pstVerdict, "key id cannot be computed");
  }
  int aiKey[kSigMaxEntries];
  bool bAnyKnown = false;
  std::string strUnknown;
  // Fills aiKey for the first ulCount entries only, the same range the verifying loop reads. An
  // unknown signer followed by key 1 gives {-1, 1}.
  for (uint32_t i = 0; i < stBlock.ulCount; ++i) {
    aiKey[i] = KeyIndexOf(stBlock.astEntry[i], aucIds, ulIds);
    bAnyKnown = bAnyKnown || aiKey[i] >= 0;
    strUnknown += (i == 0 ? "" : ", ") + SigKeyIdHex(stBlock.astEntry[i].aucKeyId);
  }
  // No key of ours signed it: no need to read the package.
  if (!bAnyKnown) return Refuse(pstVerdict, "signed only by unknown key ids: " + strUnknown);
  unsigned char aucDigest[kSigDigestSize];
  // The digest covers ullBodySize bytes, the package without its block. The callback has to leave
  // errno meaningful on failure, because it becomes the reason shown.
  if (fnDigest(stBlock.ullBodySize, aucDigest) != 0) {
    return Refuse(pstVerdict, std::string("package cannot be read: ") + strerror(errno));
  }
  unsigned char aucMessage[kSigMessageSize];
  SigMessage(aucDigest, aucMessage);
  for (uint32_t i = 0; i < stBlock.ulCount; ++i) {
    // A key id only selects which key to try; acceptance rests on the signature. One valid
    // signature is enough, so a failing or unknown entry is passed over rather than ending the
    // search.
    if (aiKey[i] >= 0 &&
        SigVerifyOne(pstKeys[aiKey[i]], aucMessage, sizeof(aucMessage), stBlock.astEntry[i].aucSignature)) {
      pstVerdict->bAccepted = true;
      pstVerdict->iKeyIndex = aiKey[i];
      return;
    }
  }
  Refuse(pstVerdict, "signature does not match the package");
}

// The decision on a package's tail, the digest left to fnDigest.
void VerifyTail(const unsigned char* pucTail, size_t ulTail, uint64_t ullSize, SigMode eMode,
                const SIG_PUBKEY_S* pstKeys, size_t ulKeys, const DIGEST_FN& fnDigest, SIG_VERDICT_S* pstVerdict) {
  SIG_BLOCK_S stBlock;
  std::string strWhy;
  switch (ParseSigBlock(pucTail, ulTail, ullSize, &stBlock, &strWhy)) {
    case SigParse::kNone:
      // This path never calls fnDigest, so bCrcDone stays false and the checksum is still the
      // caller's to compute.
      if (eMode == SigMode::kAcceptUnsigned) {
        pstVerdict->bAccepted = true;
        return;
      }
      return Refuse(pstVerdict, strWhy);
    // Refused under accept-unsigned as well, so damaging a block does not turn a signed package
    // into an acceptable unsigned one.
    case SigParse::kMalformed:
      return Refuse(pstVerdict, strWhy);
    case SigParse::kSigned:
      break;
  }
  pstVerdict->bSigned = true;
  pstVerdict->ullSignedSize = stBlock.ullBodySize;
  VerifyBlock(stBlock, pstKeys, ulKeys, fnDigest, pstVerdict);
}

// Logs the verdict as the tool's check does: 0, or -4.
int ReportVerdict(const SIG_VERDICT_S& stVerdict) {
  if (!stVerdict.bAccepted) {
    LogSignatureRefusal(stVerdict.strWhy.c_str());
    return kResultCheckFailed;
  }
  if (!stVerdict.bSigned) {
    UPD_LOG_ECHO("update", "package is not signed");
  } else {
    UPD_LOG_ONLY("update", "package signature verified");
  }
  return 0;
}

}  // namespace

int SigKeyId(const unsigned char aucRaw[kSigPublicKeySize], unsigned char aucId[kSigKeyIdSize]) {
  // EVP_Digest writes the whole 32-byte hash, so it needs this larger buffer before the first 8
  // bytes are copied out.
  unsigned char aucHash[EVP_MAX_MD_SIZE];
  unsigned int uiLen = 0;
  if (EVP_Digest(aucRaw, kSigPublicKeySize, aucHash, &uiLen, EVP_sha256(), nullptr) != 1 || uiLen < kSigKeyIdSize) {
    return -1;
  }
  memcpy(aucId, aucHash, kSigKeyIdSize);
  return 0;
}

int SigDigestFile(int fd, uint64_t ullBody, unsigned char aucDigest[kSigDigestSize], uint32_t* pulCrc) {
  AlignedBuffer pucBuf = AllocPageAligned(kCopyChunk);
  MdCtx pCtx(EVP_MD_CTX_new());
  // Any set-up failure is reported as ENOMEM, since libcrypto does not report its errors through
  // errno.
  if (pucBuf == nullptr || pCtx == nullptr || EVP_DigestInit_ex(pCtx.get(), EVP_sha512(), nullptr) != 1) {
    errno = ENOMEM;
    return -1;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) return -1;
  // The checksum register starts at all ones and is returned as it stands, with no final inversion
  // here.
  uint32_t ulCrc = 0xFFFFFFFFu;
  uint64_t ullAt = 0;
  // Runs to the end of the file, past ullBody, because the checksum also covers the signature
  // block.
  for (;;) {
    const ssize_t lRead = ReadRetry(fd, pucBuf.get(), kCopyChunk);
    if (lRead < 0) return -1;
    if (lRead == 0) break;
    const uint64_t ullEnd = ullAt + static_cast<uint64_t>(lRead);
    if (ullAt < ullBody) {
      // Cuts the chunk at the end of the body. With a 300000-byte body and full 262144-byte reads,
      // the first chunk hashes 262144 bytes and the second 37856.
      const size_t ulHash = static_cast<size_t>((ullEnd < ullBody ? ullEnd : ullBody) - ullAt);
      if (EVP_DigestUpdate(pCtx.get(), pucBuf.get(), ulHash) != 1) return -1;
    }
    if (pulCrc != nullptr && ullEnd > kHeadAreaSize) {
      // Only bytes from offset 4096 on count, however the reads fall. If the first read returns
      // 3000 bytes it adds nothing, and the next one skips 1096.
      const size_t ulSkip = ullAt < kHeadAreaSize ? static_cast<size_t>(kHeadAreaSize - ullAt) : 0;
      ulCrc = Crc32MpegUpdate(pucBuf.get() + ulSkip, static_cast<size_t>(lRead) - ulSkip, ulCrc);
    }
    ullAt = ullEnd;
  }
  if (ullAt < ullBody) {  // the file shrank under us
    errno = EIO;
    return -1;
  }
  unsigned int uiLen = 0;
  if (EVP_DigestFinal_ex(pCtx.get(), aucDigest, &uiLen) != 1 || uiLen != kSigDigestSize) return -1;
  if (pulCrc != nullptr) *pulCrc = ulCrc;
  return 0;
}

bool SigVerifyOne(const SIG_PUBKEY_S& stKey, const unsigned char* pucMessage, size_t ulLen,
                  const unsigned char aucSignature[kSigSignatureSize]) {
  Pkey pKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, stKey.aucRaw, kSigPublicKeySize));
  MdCtx pCtx(EVP_MD_CTX_new());
  if (pKey == nullptr || pCtx == nullptr) return false;
  // The digest argument is null because Ed25519 does its own hashing; it also needs the one-shot
  // EVP_DigestVerify instead of update calls.
  if (EVP_DigestVerifyInit(pCtx.get(), nullptr, nullptr, nullptr, pKey.get()) != 1) return false;
  // Compared with 1 because libcrypto may return a negative value on error, which would otherwise
  // convert to true.
  return EVP_DigestVerify(pCtx.get(), aucSignature, kSigSignatureSize, pucMessage, ulLen) == 1;
}

void VerifyPackageFd(int fd, SigMode eMode, const SIG_PUBKEY_S* pstKeys, size_t ulKeys, bool bWantCrc,
                     SIG_VERDICT_S* pstVerdict) {
  *pstVerdict = SIG_VERDICT_S{};
  if (eMode == SigMode::kOff) {
    pstVerdict->bAccepted = true;
    return;
  }
  struct stat stInfo {};
  unsigned char aucTail[kSigMaxBlockSize];
  size_t ulTail = 0;
  if (fstat(fd, &stInfo) != 0 || ReadTail(fd, static_cast<uint64_t>(stInfo.st_size), aucTail, &ulTail) != 0) {
    // A read that merely ends early need not set errno; EIO replaces a zero so the reason does not
    // read as success.
    return Refuse(pstVerdict, std::string("package cannot be read: ") + strerror(errno ? errno : EIO));
  }
  // Captures by reference, which holds because VerifyTail calls it before this function returns.
  // The checksum reaches the verdict only after the full read succeeded.
  const DIGEST_FN fnDigest = [&](uint64_t ullBody, unsigned char aucDigest[kSigDigestSize]) {
    uint32_t ulCrc = 0;
    if (SigDigestFile(fd, ullBody, aucDigest, bWantCrc ? &ulCrc : nullptr) != 0) return -1;
    pstVerdict->bCrcDone = bWantCrc;
    pstVerdict->ulCrc = ulCrc;
    return 0;
  };
  VerifyTail(aucTail, ulTail, static_cast<uint64_t>(stInfo.st_size), eMode, pstKeys, ulKeys, fnDigest, pstVerdict);
}

void VerifyPackagePass(PackagePass* pPass, SigMode eMode, const SIG_PUBKEY_S* pstKeys, size_t ulKeys,
                       SIG_VERDICT_S* pstVerdict) {
  *pstVerdict = SIG_VERDICT_S{};
  if (eMode == SigMode::kOff) {
    pstVerdict->bAccepted = true;
    return;
  }
  const DIGEST_FN fnDigest = [&](uint64_t ullBody, unsigned char aucDigest[kSigDigestSize]) {
    // Set beforehand so that a FinishDigest failure that leaves errno alone still yields a
    // definite reason in VerifyBlock.
    errno = EIO;
    return pPass->FinishDigest(ullBody, aucDigest);
  };
  VerifyTail(pPass->Tail(), pPass->TailLen(), pPass->Size(), eMode, pstKeys, ulKeys, fnDigest, pstVerdict);
}

const SIG_PUBKEY_S* BuiltInSigningKeys(size_t* pulCount) {
  *pulCount = UPDATE_SIGNING_KEY_COUNT;
  return kBuiltIn;
}

}  // namespace upd

void upd::LogSignatureRefusal(const char* pszWhy) {
  UPD_LOG_ECHO("update", "update check signature failed.");
  UPD_LOG_ECHO("update", "%s", pszWhy);
}

int upd::CheckSignature(const char* pszBinFile, bool* pbCrcDone, uint32_t* pulCrc, uint64_t* pullSignedSize) {
  // Outputs are cleared before anything can fail, so an early return leaves no stale values from
  // the caller.
  if (pbCrcDone != nullptr) *pbCrcDone = false;
  if (pullSignedSize != nullptr) *pullSignedSize = 0;
  upd::FdGuard fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    upd::LogSignatureRefusal((std::string("package cannot be read: ") + strerror(errno)).c_str());
    return upd::kResultCheckFailed;
  }
  size_t ulKeys = 0;
  const upd::SIG_PUBKEY_S* pstKeys = upd::BuiltInSigningKeys(&ulKeys);
  upd::SIG_VERDICT_S stVerdict;
  upd::VerifyPackageFd(fd.Get(), upd::kBuildSigMode, pstKeys, ulKeys, pulCrc != nullptr, &stVerdict);
  if (int iRet = upd::ReportVerdict(stVerdict); iRet != 0) return iRet;
  if (pullSignedSize != nullptr) *pullSignedSize = stVerdict.bSigned ? stVerdict.ullSignedSize : 0;
  // An accepted package may have needed no full read, so *pulCrc is left untouched unless
  // *pbCrcDone becomes true.
  if (stVerdict.bCrcDone && pbCrcDone != nullptr && pulCrc != nullptr) {
    *pbCrcDone = true;
    *pulCrc = stVerdict.ulCrc;
  }
  return 0;
}

// Unlike in CheckSignature, pullSignedSize is required here. It stays 0 on refusal, so the return
// code must be tested before 0 is taken to mean unsigned.
int upd::CheckSignaturePass(PackagePass* pPass, uint64_t* pullSignedSize) {
  *pullSignedSize = 0;
  size_t ulKeys = 0;
  const upd::SIG_PUBKEY_S* pstKeys = upd::BuiltInSigningKeys(&ulKeys);
  upd::SIG_VERDICT_S stVerdict;
  upd::VerifyPackagePass(pPass, upd::kBuildSigMode, pstKeys, ulKeys, &stVerdict);
  if (int iRet = upd::ReportVerdict(stVerdict); iRet != 0) return iRet;
  *pullSignedSize = stVerdict.bSigned ? stVerdict.ullSignedSize : 0;
  return 0;
}
