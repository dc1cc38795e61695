// SPDX-License-Identifier: Apache-2.0
// The checksum variants that bench/crc_arm/count_arm.py counts beside the
// shipped byte-wise and slicing-by-8 loops (src/package/crc.cpp):
// slicing-by-16 written like the shipped slicing-by-8 (same order of
// operations, twice the slice, its own sixteen tables), and Boost.CRC.
#include <boost/crc.hpp>
#include <cstddef>
#include <cstdint>

#include "package/crc_tables.h"

namespace {

struct TABLES16_S {
  uint32_t aulT[16][256];
};

constexpr TABLES16_S MakeTables16() {
  TABLES16_S st{};
  for (uint32_t i = 0; i < 256; ++i) st.aulT[0][i] = upd::crc::kMpeg.aulT[0][i];
  for (size_t k = 1; k < 16; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint32_t prev = st.aulT[k - 1][i];
      st.aulT[k][i] = (prev << 8) ^ st.aulT[0][prev >> 24];
    }
  }
  return st;
}

constexpr TABLES16_S kT16 = MakeTables16();

inline uint32_t LoadBe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

[[gnu::always_inline]] inline uint32_t MpegWord16(uint32_t w, size_t k) {
  const auto& t = kT16.aulT;
  return (t[k + 3][w >> 24] ^ t[k + 2][(w >> 16) & 0xffu]) ^ (t[k + 1][(w >> 8) & 0xffu] ^ t[k][w & 0xffu]);
}

}  // namespace

extern "C" uint32_t CrcSlice16(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  const auto* p = static_cast<const unsigned char*>(pBuf);
  for (; ulLen >= 16; p += 16, ulLen -= 16) {
    const uint32_t ulRest =
        MpegWord16(LoadBe32(p + 4), 8) ^ (MpegWord16(LoadBe32(p + 8), 4) ^ MpegWord16(LoadBe32(p + 12), 0));
    ulCrc = MpegWord16(LoadBe32(p) ^ ulCrc, 12) ^ ulRest;
  }
  while (ulLen-- > 0) ulCrc = upd::crc::MpegStep(ulCrc, *p++);
  return ulCrc;
}

extern "C" uint32_t CrcBoost(const void* pBuf, size_t ulLen, uint32_t ulCrc) {
  boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> stCrc(ulCrc);
  stCrc.process_bytes(pBuf, ulLen);
  return stCrc.checksum();
}
