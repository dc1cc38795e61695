// SPDX-License-Identifier: Apache-2.0
// Runs one checksum variant once over N bytes: "driver VARIANT N", or only
// fills the N bytes with "none". Executed under qemu-user with every
// instruction traced, the difference between a variant and "none" is what the
// variant executes for the N bytes.
// The chunk words feed the N bytes in 16 KiB updates, as an HTTP download's
// write callback does: "crc-chunks" (the package checksum's entry point),
// "sha512-chunks" (SHA-512 through OpenSSL's EVP interface) and "both-chunks";
// "sha512-none" is their baseline: the same digest set-up and end, one empty
// update, no bytes. They need COUNT_DIGEST and libcrypto, which the
// checksum words' build leaves out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/crc.h"

#ifdef COUNT_DIGEST
#include <openssl/evp.h>
#endif

extern "C" uint32_t CrcSlice16(const void* pBuf, size_t ulLen, uint32_t ulCrc);
extern "C" uint32_t CrcBoost(const void* pBuf, size_t ulLen, uint32_t ulCrc);

namespace {

#ifdef COUNT_DIGEST
constexpr size_t kChunk = 16384;

// The chunk words: 0 with the checksum's register in *pulCrc, 2 for another word.
int RunChunks(const char* pszWord, const unsigned char* p, size_t n, uint32_t* pulCrc) {
  const bool bCrc = !strcmp(pszWord, "crc-chunks") || !strcmp(pszWord, "both-chunks");
  const bool bSha = !strcmp(pszWord, "sha512-chunks") || !strcmp(pszWord, "both-chunks");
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
