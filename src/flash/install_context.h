// SPDX-License-Identifier: Apache-2.0
// The records an installation hands to the self-replacement: the install
// context of the whole installation and the package-link record of one pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "job/request.h"
#include "package/package.h"

// The install context: created by the job for the whole installation; the
// installation changes only ulMask and pszImageName.
struct UPDATE_INSTALL_S {
  const UPDATE_PARA_S* pstPara;          // its UpdateType and ForceFlag are read
  uint32_t ulMask;                       // image mask of the current pass
  const char* pszImageName;              // "All.bin" or a kind name
  const char* pszBinFile;                // the package file
  const PACKAGE_TABLE_S* pstFileStruct;  // the package's sub-image table, read by position
  uint32_t ulCrcNum;                     // expected package checksum
  // Set by a job whose signature check read the package: the package
  // checksum from that same pass, compared instead of reading the file again.
  bool bFileCrcKnown = false;
  uint32_t ulFileCrc = 0;
  // The job verified the package's signature (builds that verify them).
  bool bSignatureChecked = false;
  // A signed package: the size of its signed part, within which every
  // sub-image must lie (the bytes after it are not covered); 0 otherwise.
  uint64_t ullSignedSize = 0;
};

namespace upd {
inline constexpr size_t kLinkNameSize = 513;
}  // namespace upd

// The package-link record of one pass, zero-filled by the pass and filled by
// the self-replacement.
struct UPDATE_LINK_S {
  char szLinkName[upd::kLinkNameSize];  // hard link keeping the package alive
  char szBinName[upd::kLinkNameSize];   // the package's name the newer tool reads and removes
  bool bLinked;                         // this pass created the link
};
