// SPDX-License-Identifier: Apache-2.0
// The update request: what the command line asks for, read by the job, the
// transfers and the installation. It lives below them all so that every module
// reads the one record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package.h"  // the image mask bits

namespace upd {

// Transfer types of the request; what each one does is its row in the
// transfer table (fetch/transfer.h).
inline constexpr uint16_t kTransTftp = 0;
inline constexpr uint16_t kTransFtp = 1;
inline constexpr uint16_t kTransReserved = 2;  // no option produces it; nothing is fetched
inline constexpr uint16_t kTransLocal = 3;
inline constexpr uint16_t kTransTftpAlt = 4;  // reserved; handled like TFTP
inline constexpr uint16_t kTransCloud = 5;

// Reports of an information request.
inline constexpr uint16_t kInfoInnerVersion = 0;
inline constexpr uint16_t kInfoVersion = 20;
inline constexpr uint16_t kInfoUsage = 30;

inline constexpr size_t kParaWordsSize = 512;  // collected words, NUL included
inline constexpr size_t kPackageNameSize = 512;
inline constexpr const char* kPasswordMask = "******";

}  // namespace upd

struct UPDATE_PARA_S {
  uint16_t UpdateType;  // image mask of the kinds to install
  uint16_t InfoType;    // report of an information request
  uint16_t TransType;   // transfer type
  uint16_t ForceFlag;   // 1: ignore the version comparison
  uint16_t RebootFlag;  // 1: reboot after the job
  uint16_t DebugFlag;   // 1: one raw image without a package
  uint16_t PathFlag;    // 1: szPath holds the package directory
  uint16_t CheckFlag;   // 1: check the package, install nothing
  char szRemote[32];
  char szUser[32];
  char szPassword[32];
  char szPath[512];
  char szCloudUrl[256];
};
