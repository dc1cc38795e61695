// SPDX-License-Identifier: Apache-2.0
// Verification of signed packages (the block of sigblock.h) with OpenSSL's
// libcrypto: SHA-512 of the unsigned package, Ed25519 signatures by the
// public keys built into the tool, and the build's mode.
//
// Modes (UPDATE_SIGNATURE at build time):
//   off              the block is never read; nothing of this file is linked
//   accept-unsigned  an unsigned package passes with "package is not signed";
//                    a package with a block must verify
//   required         only a package with a valid signature by a built-in key
//                    passes
// Callers test kSignatureOn with `if constexpr`, so an off build neither
// calls nor links anything here. Messages go to module "update".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "package/sigblock.h"
#include "sig_config.h"

namespace upd {

enum class SigMode { kOff = 0, kAcceptUnsigned = 1, kRequired = 2 };

inline constexpr SigMode kBuildSigMode = static_cast<SigMode>(UPDATE_SIGNATURE_MODE);
inline constexpr bool kSignatureOn = kBuildSigMode != SigMode::kOff;
inline constexpr bool kSignatureRequired = kBuildSigMode == SigMode::kRequired;

struct SIG_PUBKEY_S {
  unsigned char aucRaw[kSigPublicKeySize];
};

// What one verification found.
struct SIG_VERDICT_S {
  bool bAccepted = false;
  bool bSigned = false;   // the package carries a well-formed block
  std::string strWhy;     // the reason of a refusal (one line)
  bool bCrcDone = false;  // ulCrc holds the package checksum of the whole file
  uint32_t ulCrc = 0;
  uint64_t ullSignedSize = 0;  // a signed package: the size of the part the signature covers
  int iKeyIndex = -1;          // an accepted signed package: the key (index into the keys) that verified
};

// The key id of a raw public key: the first 8 bytes of its SHA-256. 0 or -1.
[[nodiscard]] int SigKeyId(const unsigned char aucRaw[kSigPublicKeySize], unsigned char aucId[kSigKeyIdSize]);

// SHA-512 of the first ullBody bytes of the open file, and, when pulCrc is
// given, the package checksum (from offset 4096 to the end of the file) in
// the same pass over the same buffer. 0, or -1 with errno set by the read.
[[nodiscard]] int SigDigestFile(int fd, uint64_t ullBody, unsigned char aucDigest[kSigDigestSize], uint32_t* pulCrc);

// 1 when `aucSignature` is a valid Ed25519 signature of the message by the key.
[[nodiscard]] bool SigVerifyOne(const SIG_PUBKEY_S& stKey, const unsigned char* pucMessage, size_t ulLen,
                                const unsigned char aucSignature[kSigSignatureSize]);

// Decides on the open package `fd` under `eMode` with `ulKeys` keys, reading
// the file at most once (plus its tail). bWantCrc asks for the package
// checksum from the same pass, when a pass is needed. Never logs.
void VerifyPackageFd(int fd, SigMode eMode, const SIG_PUBKEY_S* pstKeys, size_t ulKeys, bool bWantCrc,
                     SIG_VERDICT_S* pstVerdict);

class PackagePass;

// The same decision on the bytes a one-pass check has seen (PackagePass with
// its digest): the tail it kept holds the block. Ends the pass's digest.
void VerifyPackagePass(PackagePass* pPass, SigMode eMode, const SIG_PUBKEY_S* pstKeys, size_t ulKeys,
                       SIG_VERDICT_S* pstVerdict);

// The public keys built into this binary.
[[nodiscard]] const SIG_PUBKEY_S* BuiltInSigningKeys(size_t* pulCount);

}  // namespace upd

// The tool's check of the package `pszBinFile` with its built-in keys and
// mode: 0 when it may be used (an unsigned one under accept-unsigned logs and
// echoes "package is not signed"); -4 after logging and echoing "update check
// signature failed." and the reason. With pbCrcDone and pulCrc, the package
// checksum is computed in the same pass when the file is read through. With
// pullSignedSize, the size of the signed part (every sub-image must lie
// within it), or 0 for an accepted unsigned package.
namespace upd {
[[nodiscard]] int CheckSignature(const char* pszBinFile, bool* pbCrcDone = nullptr, uint32_t* pulCrc = nullptr,
                                 uint64_t* pullSignedSize = nullptr);
}  // namespace upd

// CheckSignature on the bytes a one-pass check has seen (PackagePass with its
// digest): the same messages and results, the size of the signed part stored.
namespace upd {
[[nodiscard]] int CheckSignaturePass(PackagePass* pPass, uint64_t* pullSignedSize);
}  // namespace upd

// Logs and echoes the refusal lines: "update check signature failed." and why.
namespace upd {
void LogSignatureRefusal(const char* pszWhy);
}  // namespace upd
