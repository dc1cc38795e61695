// SPDX-License-Identifier: Apache-2.0
// The signature block a signed package carries after its last byte: the
// layout, its parser and encoder, and the 4-byte patch that keeps the package
// checksum of the whole file equal to the crcSum of the unsigned package.
//
// A signed package is the unsigned package P unchanged, followed by
//   n entries of 72 bytes (8-byte key id, 64-byte Ed25519 signature),
//   the magic "UPDSIG01", n as 32-bit little-endian (1 to 4), the patch.
// The key id is the first 8 bytes of SHA-256 of the signer's raw 32-byte
// public key. Each signature signs "UPDSIG01" followed by SHA-512 of P.
// Tools that do not know the block see a package whose checksum holds.
// No crypto here: the parser is plain byte handling (and fuzzed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace upd {

inline constexpr char kSigMagic[8] = {'U', 'P', 'D', 'S', 'I', 'G', '0', '1'};
inline constexpr size_t kSigMagicSize = sizeof(kSigMagic);
inline constexpr size_t kSigKeyIdSize = 8;
inline constexpr size_t kSigSignatureSize = 64;
inline constexpr size_t kSigEntrySize = kSigKeyIdSize + kSigSignatureSize;  // 72
inline constexpr size_t kSigTrailerSize = kSigMagicSize + 4 + 4;            // magic, n, patch
inline constexpr uint32_t kSigMaxEntries = 4;
inline constexpr size_t kSigMaxBlockSize = kSigMaxEntries * kSigEntrySize + kSigTrailerSize;  // 304
inline constexpr size_t kSigDigestSize = 64;                                                  // SHA-512
inline constexpr size_t kSigMessageSize = kSigMagicSize + kSigDigestSize;                     // 72
inline constexpr size_t kSigPublicKeySize = 32;                                               // raw Ed25519

struct SIG_ENTRY_S {
  unsigned char aucKeyId[kSigKeyIdSize];
  unsigned char aucSignature[kSigSignatureSize];
};

struct SIG_BLOCK_S {
  uint32_t ulCount = 0;
  SIG_ENTRY_S astEntry[kSigMaxEntries] = {};
  unsigned char aucPatch[4] = {};
  uint64_t ullBodySize = 0;  // size of the unsigned package P
};

enum class SigParse {
  kSigned,     // a well-formed block; SIG_BLOCK_S filled
  kNone,       // no block: an unsigned package
  kMalformed,  // a block that cannot be read; *pstrWhy says why
};

// Reads the block from the last `ulTailLen` bytes of a file of `ullFileSize`
// bytes (pass the last kSigMaxBlockSize bytes, or the whole file when it is
// shorter). A file whose trailer is not the magic but whose tail still holds
// the magic is a truncated block (malformed), not an unsigned package.
[[nodiscard]] SigParse ParseSigBlock(const unsigned char* pucTail, size_t ulTailLen, uint64_t ullFileSize,
                                     SIG_BLOCK_S* pstBlock, std::string* pstrWhy);

// The block's bytes for `ulCount` entries (1 to 4) and the given patch:
// 72 * n + 16 bytes written to pucOut.
size_t EncodeSigBlock(const SIG_ENTRY_S* pstEntries, uint32_t ulCount, const unsigned char aucPatch[4],
                      unsigned char* pucOut);

// The patch: given the checksum register after everything before the patch
// (package from 4096, entries, magic, n) and the target register (the crcSum
// of P), the 4 bytes that bring the register to the target. The package
// checksum is affine in them: processing a word w from register r gives
// (r XOR w) * x^32 mod G, so w = r XOR target * x^-32 mod G.
void SolveSigPatch(uint32_t ulRegister, uint32_t ulTarget, unsigned char aucPatch[4]);

// The 72-byte message every signature of the block signs.
void SigMessage(const unsigned char aucDigest[kSigDigestSize], unsigned char aucMessage[kSigMessageSize]);

// A key id as 16 lower-case hex digits.
[[nodiscard]] std::string SigKeyIdHex(const unsigned char aucKeyId[kSigKeyIdSize]);

}  // namespace upd
