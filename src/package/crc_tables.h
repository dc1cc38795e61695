// SPDX-License-Identifier: Apache-2.0
// Compile-time CRC tables shared by the checksum paths (internal to the
// package module).
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd::crc {

inline constexpr uint32_t kMpegPoly = 0x04C11DB7u;      // most significant bit first
inline constexpr uint32_t kHdlcPolyRefl = 0xEDB88320u;  // the same polynomial reflected
// Bytes of the portable path's step. On the recorder's 32-bit ARM core
// slicing-by-8 runs fewer instructions a byte than slicing-by-16 with the same
// loads, and its 8 KiB of tables leave most of a small L1 data cache to the
// data (bench/crc_arm); elsewhere slicing-by-16 is the faster.
#if defined(__arm__)
#define UPD_CRC_SLICES 8
#else
#define UPD_CRC_SLICES 16
#endif
inline constexpr size_t kMpegSlices = UPD_CRC_SLICES;
inline constexpr size_t kHdlcSlices = 4;

// Table k, entry i: the MPEG-2 register contribution of byte i followed by k
// zero bytes. Table 0 is the classic byte table.
struct MPEG_TABLES_S {
  uint32_t aulT[kMpegSlices][256];
};

constexpr MPEG_TABLES_S MakeMpegTables() {
  MPEG_TABLES_S st{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ kMpegPoly : (r << 1);
    st.aulT[0][i] = r;
  }
  for (size_t k = 1; k < kMpegSlices; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint32_t prev = st.aulT[k - 1][i];
      st.aulT[k][i] = (prev << 8) ^ st.aulT[0][prev >> 24];
    }
  }
  return st;
}

// Reflected tables for CRC-32/ISO-HDLC, table k for a byte followed by k bytes.
struct HDLC_TABLES_S {
  uint32_t aulT[kHdlcSlices][256];
};

constexpr HDLC_TABLES_S MakeHdlcTables() {
  HDLC_TABLES_S st{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int b = 0; b < 8; ++b) r = (r & 1u) ? (r >> 1) ^ kHdlcPolyRefl : (r >> 1);
    st.aulT[0][i] = r;
  }
  for (size_t k = 1; k < kHdlcSlices; ++k) {
    for (size_t i = 0; i < 256; ++i) {
      const uint32_t prev = st.aulT[k - 1][i];
      st.aulT[k][i] = (prev >> 8) ^ st.aulT[0][prev & 0xffu];
    }
  }
  return st;
}

inline constexpr MPEG_TABLES_S kMpeg = MakeMpegTables();
inline constexpr HDLC_TABLES_S kHdlc = MakeHdlcTables();

// One MPEG-2 byte step.
inline uint32_t MpegStep(uint32_t ulCrc, unsigned char b) { return (ulCrc << 8) ^ kMpeg.aulT[0][(ulCrc >> 24) ^ b]; }

}  // namespace upd::crc
