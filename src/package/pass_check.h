// SPDX-License-Identifier: Apache-2.0
// The package's checks computed on its bytes as they pass by once, in file
// order: the package checksum (CRC-32/MPEG-2 from offset 4096 on) and, in
// builds that verify signatures, the SHA-512 the signature block signs. The
// block sits at the end, so the last kSigMaxBlockSize bytes seen are held
// back from the digest until the end shows where the signed part stops; the
// result is then the one a pass over the finished file gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/sigblock.h"

namespace upd {

struct SIG_VERDICT_S;

class PackagePass {
 public:
  // bDigest: also compute the signature digest (signature builds only).
  explicit PackagePass(bool bDigest = false);
  ~PackagePass();
  PackagePass(const PackagePass&) = delete;
  PackagePass& operator=(const PackagePass&) = delete;

  // False when the digest could not be set up (out of memory).
  [[nodiscard]] bool Ok() const { return m_bOk; }
  // The next bytes of the package, in order.
  void Update(const void* pvData, size_t ulLen);
  [[nodiscard]] uint64_t Size() const { return m_ullSize; }
  // The package checksum of the bytes so far (0xFFFFFFFF for none after 4096).
  [[nodiscard]] uint32_t Crc() const { return m_ulCrc; }
  [[nodiscard]] bool HasDigest() const { return m_pvDigest != nullptr; }
  // The last bytes seen (at most kSigMaxBlockSize): where the block is.
  [[nodiscard]] const unsigned char* Tail() const { return m_aucTail; }
  [[nodiscard]] size_t TailLen() const { return m_ulTail; }
  // Ends the digest at ullBody bytes (which must not be before the held-back
  // tail): 0 with the SHA-512 stored, or -1. Once only.
  [[nodiscard]] int FinishDigest(uint64_t ullBody, unsigned char aucDigest[kSigDigestSize]);

 private:
  void Digest(const unsigned char* pucData, size_t ulLen);

  bool m_bOk = true;
  uint64_t m_ullSize = 0;
  uint32_t m_ulCrc = 0xFFFFFFFFu;
  void* m_pvDigest = nullptr;  // the digest context (signature builds)
  unsigned char m_aucTail[kSigMaxBlockSize] = {};
  size_t m_ulTail = 0;
};

}  // namespace upd
