// SPDX-License-Identifier: Apache-2.0
// CRC-32/MPEG-2 by carry-less multiplication (x86 PCLMULQDQ, and its 512-bit
// form VPCLMULQDQ where AVX-512 is present), selected at run time. The data
// is read as one long polynomial, most significant bit first; 128-bit blocks
// are folded forward with constants x^n mod P until one block is left, which
// the byte table then reduces to the 32-bit register. The result equals the
// byte-wise definition for any length and alignment.
#include <cstring>

#include "package/crc.h"
#include "package/crc_tables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace upd {

namespace {

// x^n mod P, P = x^32 + 0x04C11DB7.
constexpr uint64_t XPowModP(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= (1ull << 32) | crc::kMpegPoly;
  }
  return r;
}

// Folding a block forward by D bits multiplies its upper half by x^(D+64) and
// its lower half by x^D (both mod P).
constexpr uint64_t kFold512Hi = XPowModP(512 + 64);
constexpr uint64_t kFold512Lo = XPowModP(512);
constexpr uint64_t kFold128Hi = XPowModP(128 + 64);
constexpr uint64_t kFold128Lo = XPowModP(128);

// Folding 256 bytes at a time: four 512-bit registers of four blocks each.
constexpr uint64_t kFold2048Hi = XPowModP(2048 + 64);
constexpr uint64_t kFold2048Lo = XPowModP(2048);

#define UPD_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))
#define UPD_CLMUL_WIDE_TARGET __attribute__((target("pclmul,ssse3,avx512f,avx512bw,vpclmulqdq")))

UPD_CLMUL_TARGET inline __m128i LoadBlock(const unsigned char* p, __m128i vSwap) {
  // Byte-reverse so the first byte holds the highest coefficients.
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), vSwap);
}

UPD_CLMUL_TARGET inline __m128i Fold(__m128i vX, __m128i vK) {
  return _mm_xor_si128(_mm_clmulepi64_si128(vX, vK, 0x11), _mm_clmulepi64_si128(vX, vK, 0x00));
}

UPD_CLMUL_WIDE_TARGET inline __m512i LoadWide(const unsigned char* p, __m512i vSwap) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), vSwap);
}

// Folds the four blocks of each 128-bit lane forward and adds the next data.
UPD_CLMUL_WIDE_TARGET inline __m512i FoldWide(__m512i vX, __m512i vK, __m512i vData) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(vX, vK, 0x11), _mm512_clmulepi64_epi128(vX, vK, 0x00),
                                   vData, 0x96);
}

}  // namespace

bool Crc32MpegHasClmulWide() {
  __builtin_cpu_init();
  return Crc32MpegHasClmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("vpclmulqdq");
}

UPD_CLMUL_WIDE_TARGET uint32_t Crc32MpegClmulWide(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  const auto* p = static_cast<const unsigned char*>(pBuf);
  if (ulLen < 512) return Crc32MpegClmul(p, ulLen, ulCrc);
  // The byte-reversal mask and the fold constants, repeated in each lane.
  constexpr long long kSwapHi = 0x0001020304050607ll, kSwapLo = 0x08090a0b0c0d0e0fll;
  const __m512i vSwap = _mm512_set_epi64(kSwapHi, kSwapLo, kSwapHi, kSwapLo, kSwapHi, kSwapLo, kSwapHi, kSwapLo);
  constexpr auto kHi = static_cast<long long>(kFold2048Hi);
  constexpr auto kLo = static_cast<long long>(kFold2048Lo);
  const __m512i vK = _mm512_set_epi64(kHi, kLo, kHi, kLo, kHi, kLo, kHi, kLo);
  const __m128i vK128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));

  __m512i z0 =
      _mm512_xor_si512(LoadWide(p, vSwap), _mm512_zextsi128_si512(_mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0)));
  __m512i z1 = LoadWide(p + 64, vSwap);
  __m512i z2 = LoadWide(p + 128, vSwap);
  __m512i z3 = LoadWide(p + 192, vSwap);
  p += 256;
  ulLen -= 256;
  while (ulLen >= 256) {
    z0 = FoldWide(z0, vK, LoadWide(p, vSwap));
    z1 = FoldWide(z1, vK, LoadWide(p + 64, vSwap));
    z2 = FoldWide(z2, vK, LoadWide(p + 128, vSwap));
    z3 = FoldWide(z3, vK, LoadWide(p + 192, vSwap));
    p += 256;
    ulLen -= 256;
  }
  // The sixteen blocks of the last 256 bytes, folded one into the next.
  alignas(64) unsigned char aucBlocks[256];
  _mm512_store_si512(aucBlocks, z0);
  _mm512_store_si512(aucBlocks + 64, z1);
  _mm512_store_si512(aucBlocks + 128, z2);
  _mm512_store_si512(aucBlocks + 192, z3);
  __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(aucBlocks));
  for (size_t i = 16; i < sizeof(aucBlocks); i += 16) {
    x = _mm_xor_si128(Fold(x, vK128), _mm_load_si128(reinterpret_cast<const __m128i*>(aucBlocks + i)));
  }
  const __m128i vSwap128 = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  while (ulLen >= 16) {
    x = _mm_xor_si128(Fold(x, vK128), LoadBlock(p, vSwap128));
    p += 16;
    ulLen -= 16;
  }
  unsigned char aucLast[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(aucLast), _mm_shuffle_epi8(x, vSwap128));
  ulCrc = Crc32MpegPortable(aucLast, sizeof(aucLast), 0);
  return Crc32MpegPortable(p, ulLen, ulCrc);
}

bool Crc32MpegHasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

UPD_CLMUL_TARGET uint32_t Crc32MpegClmul(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  const auto* p = static_cast<const unsigned char*>(pBuf);
  if (ulLen < 64) return Crc32MpegPortable(p, ulLen, ulCrc);
  const __m128i vSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i vK512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  const __m128i vK128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));

  // The incoming register is added to the first 32 bits of the message.
  __m128i x0 = _mm_xor_si128(LoadBlock(p, vSwap), _mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0));
  __m128i x1 = LoadBlock(p + 16, vSwap);
  __m128i x2 = LoadBlock(p + 32, vSwap);
  __m128i x3 = LoadBlock(p + 48, vSwap);
  p += 64;
  ulLen -= 64;
  while (ulLen >= 64) {
    x0 = _mm_xor_si128(Fold(x0, vK512), LoadBlock(p, vSwap));
    x1 = _mm_xor_si128(Fold(x1, vK512), LoadBlock(p + 16, vSwap));
    x2 = _mm_xor_si128(Fold(x2, vK512), LoadBlock(p + 32, vSwap));
    x3 = _mm_xor_si128(Fold(x3, vK512), LoadBlock(p + 48, vSwap));
    p += 64;
    ulLen -= 64;
  }
  __m128i x = _mm_xor_si128(Fold(x0, vK128), x1);
  x = _mm_xor_si128(Fold(x, vK128), x2);
  x = _mm_xor_si128(Fold(x, vK128), x3);
  while (ulLen >= 16) {
    x = _mm_xor_si128(Fold(x, vK128), LoadBlock(p, vSwap));
    p += 16;
    ulLen -= 16;
  }
  // The last block, stored back in message order, is reduced by the table
  // from a zero register; the 0 to 15 remaining bytes follow it.
  unsigned char aucLast[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(aucLast), _mm_shuffle_epi8(x, vSwap));
  ulCrc = Crc32MpegPortable(aucLast, sizeof(aucLast), 0);
  return Crc32MpegPortable(p, ulLen, ulCrc);
}

}  // namespace upd

#else  // no carry-less multiplication path on this processor family

namespace upd {
bool Crc32MpegHasClmul() { return false; }
bool Crc32MpegHasClmulWide() { return false; }
uint32_t Crc32MpegClmulWide(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  return Crc32MpegPortable(pBuf, ulLen, ulCrc);
}
uint32_t Crc32MpegClmul(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  return Crc32MpegPortable(pBuf, ulLen, ulCrc);
}
}  // namespace upd

#endif
