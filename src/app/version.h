// SPDX-License-Identifier: Apache-2.0
// The version report of "-version" and the inner version of "-innerversion",
// printed on the console only (module "update").
#pragma once

#include "platform/sysinfo.h"

namespace upd {
inline constexpr int kShowInnerVersion = 0;    // "-innerversion", "-i"
inline constexpr int kShowVersionReport = 20;  // "-version", "-ver", "-v"
}  // namespace upd

// Where the report's readers look; the report of a device uses the fixed
// version file and the two "cat" commands of the kernel files.
struct VERSION_SOURCE_S {
  const char* pszVersionFile;  // the version file
  const char* pszBoardCmd;     // command whose first line is the board type
  const char* pszUbootCmd;     // command whose first line is the boot-loader version
};

// Fills the record as the report sees it: defaults ("Unknown", empty build
// date and time), then whatever the readers find, then the date suffix on
// NewPubVersion. A missing version file prints "open version file error".
namespace upd {
void CollectVersionInfo(const VERSION_SOURCE_S* pstSrc, VERSION_INFO_S* pstInfo);
}  // namespace upd

// Prints the report of kind 0 (inner version) or 20 (version report) from the
// given sources; any other kind prints nothing.
void UPDATE_ShowVersionWith(int iKind, const VERSION_SOURCE_S* pstSrc);

// The same for the running device.
void UPDATE_ShowVersion(int iKind);
