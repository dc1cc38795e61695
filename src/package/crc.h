// SPDX-License-Identifier: Apache-2.0
// The two 32-bit checksums of the system and the package checksum check.
//
// - Package checksum: CRC-32/MPEG-2 (polynomial 0x04C11DB7, most significant
//   bit first, no final XOR) over a package from offset 4096 to its end.
// - Environment checksum: CRC-32/ISO-HDLC (the zip / IEEE 802.3 CRC-32).
//
// Both are table-driven with tables built at compile time. The package
// checksum has a portable slicing-by-8 (ARM) or -16 path and, on x86 processors with
// carry-less multiplication, a folding path chosen at run time; both give the
// byte-wise result and the tests hold them to it. Messages go to module
// "update".
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32/MPEG-2 register after `ulLen` bytes of `pBuf`, continued from
// `ulCrc`. Start with 0xFFFFFFFF and use the final register unchanged.
[[nodiscard]] uint32_t Crc32MpegUpdate(const void* pBuf, size_t ulLen, uint32_t ulCrc);

// CRC-32 of `ulLen` bytes of `pBuf` continued from the running checksum
// `ulCrc` (0 to start): checksumming a block in parts, each result passed to
// the next call, gives the checksum of the whole.
[[nodiscard]] uint32_t Crc32Update(uint32_t ulCrc, const void* pBuf, size_t ulLen);

// Package checksum of the open package `fd`: CRC-32/MPEG-2 of its bytes from
// offset 4096 on, streamed through one 256 KiB buffer. 0 with the value stored
// in `*pulCrc`, or -1 after a console message.
[[nodiscard]] int UPDATE_CountFileCrc(int fd, uint32_t* pulCrc);

// 0 when the package checksum of `pszBinFile` equals `ulCrcSum`; -1 when it
// differs or cannot be computed. Logs the reason (log only).
[[nodiscard]] int UPDATE_CheckFileCrc(uint32_t ulCrcSum, const char* pszBinFile);

// The comparison of UPDATE_CheckFileCrc for a package checksum computed
// already (by the signature check's pass over the package): logs the same
// line and returns 0 when equal, -1 otherwise.
namespace upd {
[[nodiscard]] int CompareFileCrc(uint32_t ulCrcSum, uint32_t ulFileCrc);
}  // namespace upd

namespace upd {

// The single-table, one-byte-a-step definition: the reference the fast paths
// are tested against, and a baseline for the benchmark.
[[nodiscard]] uint32_t Crc32MpegByteWise(const void* pBuf, size_t ulLen, uint32_t ulCrc);
// The portable slicing path (8 bytes a step on ARM, 16 elsewhere), used where the processor offers nothing faster.
[[nodiscard]] uint32_t Crc32MpegPortable(const void* pBuf, size_t ulLen, uint32_t ulCrc);
// True when this processor runs the carry-less multiplication path.
[[nodiscard]] bool Crc32MpegHasClmul();
// The carry-less multiplication path; only call it when Crc32MpegHasClmul().
[[nodiscard]] uint32_t Crc32MpegClmul(const void* pBuf, size_t ulLen, uint32_t ulCrc);
// True when this processor also runs the 512-bit form (AVX-512 VPCLMULQDQ).
[[nodiscard]] bool Crc32MpegHasClmulWide();
// The 512-bit form; only call it when Crc32MpegHasClmulWide().
[[nodiscard]] uint32_t Crc32MpegClmulWide(const void* pBuf, size_t ulLen, uint32_t ulCrc);

}  // namespace upd
