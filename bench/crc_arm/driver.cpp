// SPDX-License-Identifier: Apache-2.0
// Runs one checksum variant once over N bytes: "driver VARIANT N", or only
// fills the N bytes with "none". Executed under qemu-user with every
// instruction traced, the difference between a variant and "none" is what the
// variant executes for the N bytes.
// The chunk words feed the N bytes in 16 KiB updates, as an HTTP download's
// write callback does: "crc-chunks" (the package checksum's entry point),
// "sha512-chunks" (SHA-512 through OpenSSL's EVP interface), "pass-chunks"
// (the tool's one-pass check without a digest, as the default build runs it)
// and "pass-digest-chunks" (with the digest, as a signature build runs it).
// "sha512-none", "pass-none" and "pass-digest-none" are their baselines: the
// same set-up and end (and head area), no chunks. They need COUNT_DIGEST (and a sig_config.h
// of a signature build) and libcrypto, which the checksum words' build
// leaves out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/crc.h"

#ifdef COUNT_DIGEST
#include <openssl/evp.h>

#include "package/package.h"
#include "package/pass_check.h"
#endif

extern "C" uint32_t CrcSlice16(const void* pBuf, size_t ulLen, uint32_t ulCrc);
extern "C" uint32_t CrcBoost(const void* pBuf, size_t ulLen, uint32_t ulCrc);

namespace {

#ifdef COUNT_DIGEST
constexpr size_t kChunk = 16384;

// The one-pass check: the 4096-byte head area the download hands it first
// (which the checksum skips), then, with bBytes, the N bytes in chunks;
// bDigest as a signature build runs it.
int RunPass(bool bDigest, bool bBytes, const unsigned char* p, size_t n, uint32_t* pulCrc) {
  upd::PackagePass stPass(bDigest);
  if (!stPass.Ok() || n < upd::kHeadAreaSize) return 1;
  stPass.Update(p, upd::kHeadAreaSize);
  for (size_t ulAt = 0; bBytes && ulAt < n; ulAt += kChunk)
    stPass.Update(p + ulAt, n - ulAt < kChunk ? n - ulAt : kChunk);
  *pulCrc = stPass.Crc();
  unsigned char aucDigest[upd::kSigDigestSize];
  // Up to the held-back tail: what the chunks made the digest take in.
  if (bDigest && stPass.FinishDigest(stPass.Size() - stPass.TailLen(), aucDigest) != 0) return 1;
  return 0;
}

// The chunk words: 0 with the checksum's register in *pulCrc, 2 for another word.
int RunChunks(const char* pszWord, const unsigned char* p, size_t n, uint32_t* pulCrc) {
  if (!strcmp(pszWord, "pass-chunks")) return RunPass(false, true, p, n, pulCrc);
  if (!strcmp(pszWord, "pass-none")) return RunPass(false, false, p, n, pulCrc);
  if (!strcmp(pszWord, "pass-digest-chunks")) return RunPass(true, true, p, n, pulCrc);
  if (!strcmp(pszWord, "pass-digest-none")) return RunPass(true, false, p, n, pulCrc);
  const bool bCrc = !strcmp(pszWord, "crc-chunks");
  const bool bSha = !strcmp(pszWord, "sha512-chunks");
  const bool bNone = !strcmp(pszWord, "sha512-none");
  if (!bCrc && !bSha && !bNone) return 2;
  EVP_MD_CTX* pCtx = nullptr;
  if (bSha || bNone) {
    pCtx = EVP_MD_CTX_new();
    if (pCtx == nullptr || EVP_DigestInit_ex(pCtx, EVP_sha512(), nullptr) != 1) return 1;
    if (bNone && EVP_DigestUpdate(pCtx, p, 0) != 1) return 1;
  }
  for (size_t ulAt = 0; !bNone && ulAt < n; ulAt += kChunk) {
    const size_t ulLen = n - ulAt < kChunk ? n - ulAt : kChunk;
    if (bCrc) *pulCrc = Crc32MpegUpdate(p + ulAt, ulLen, *pulCrc);
    if (bSha && EVP_DigestUpdate(pCtx, p + ulAt, ulLen) != 1) return 1;
  }
  if (pCtx != nullptr) {
    unsigned char aucDigest[EVP_MAX_MD_SIZE];
    unsigned int uiLen = 0;
    if (EVP_DigestFinal_ex(pCtx, aucDigest, &uiLen) != 1) return 1;
    *pulCrc ^= aucDigest[0];
    EVP_MD_CTX_free(pCtx);
  }
  return 0;
}
#else
int RunChunks(const char* /*pszWord*/, const unsigned char* /*p*/, size_t /*n*/, uint32_t* /*pulCrc*/) { return 2; }
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const size_t n = strtoul(argv[2], nullptr, 10);
  auto* p = static_cast<unsigned char*>(malloc(n + 1));
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 131u + 7u);
  uint32_t ulCrc = 0xFFFFFFFFu;
  if (!strcmp(argv[1], "none"))
    ulCrc = 0;
  else if (!strcmp(argv[1], "byte"))
    ulCrc = upd::Crc32MpegByteWise(p, n, ulCrc);
  else if (!strcmp(argv[1], "boost"))
    ulCrc = CrcBoost(p, n, ulCrc);
  else if (!strcmp(argv[1], "slice8"))
    ulCrc = upd::Crc32MpegPortable(p, n, ulCrc);
  else if (!strcmp(argv[1], "slice16"))
    ulCrc = CrcSlice16(p, n, ulCrc);
  else if (int iRet = RunChunks(argv[1], p, n, &ulCrc); iRet != 0)
    return iRet;
  printf("%08x\n", ulCrc);
  free(p);
  return 0;
}
