// SPDX-License-Identifier: Apache-2.0
// The version report: the running system's versions, board type, boot-loader
// version and build date, printed on the console only. It runs before the
// update log is opened, so nothing here reaches the log.
#include "app/version.h"

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr const char* kMod = "update";

}  // namespace

void upd::CollectVersionInfo(const VERSION_SOURCE_S* pstSrc, VERSION_INFO_S* pstInfo) {
  *pstInfo = VERSION_INFO_S{};
  upd::CopyField(pstInfo->PubVersion, upd::kUnknown);
  upd::CopyField(pstInfo->NewPubVersion, upd::kUnknown);
  upd::CopyField(pstInfo->InnerVersion, upd::kUnknown);
  upd::CopyField(pstInfo->BoardType, upd::kUnknown);
  upd::CopyField(pstInfo->UbootVersion, upd::kUnknown);

  // Each reader keeps its defaults when it fails; the report shows them.
  (void)UPDATE_ReadVersionFileWith(pstSrc->pszVersionFile, pstInfo->PubVersion, pstInfo->NewPubVersion,
                                   pstInfo->InnerVersion, pstInfo->BuildDate, pstInfo->BuildTime);
  (void)upd::ReadCmdFirstLine(pstSrc->pszBoardCmd, pstInfo->BoardType, sizeof(pstInfo->BoardType));
  (void)upd::ReadCmdFirstLine(pstSrc->pszUbootCmd, pstInfo->UbootVersion, sizeof(pstInfo->UbootVersion));
  UPDATE_AppendBuildDate(pstInfo->BuildDate, pstInfo->NewPubVersion);
}

void UPDATE_ShowVersionWith(int iKind, const VERSION_SOURCE_S* pstSrc) {
  VERSION_INFO_S stInfo;
  upd::CollectVersionInfo(pstSrc, &stInfo);
  if (iKind == upd::kShowInnerVersion) {
    UPD_PRINT(kMod, "Inerversion: %s", stInfo.InnerVersion);
  } else if (iKind == upd::kShowVersionReport) {
    UPD_PRINT(kMod, "Current version: %s", stInfo.PubVersion);
    UPD_PRINT(kMod, "New Pub version: %s", stInfo.NewPubVersion);
    UPD_PRINT(kMod, "Inerversion: %s", stInfo.InnerVersion);
    UPD_PRINT(kMod, "Board type: %s", stInfo.BoardType);
    UPD_PRINT(kMod, "Uboot version: %s", stInfo.UbootVersion);
    UPD_PRINT(kMod, "Build date: %s %s", stInfo.BuildDate, stInfo.BuildTime);
  }
}

void UPDATE_ShowVersion(int iKind) {
  static constexpr VERSION_SOURCE_S kDevice = {upd::path::kVersionFile, upd::sys::kCatBoardType,
                                               upd::sys::kCatUbootRev};
  UPDATE_ShowVersionWith(iKind, &kDevice);
}
