// SPDX-License-Identifier: Apache-2.0
// The slot build's streamed installation: the package is read once, as it
// arrives, and its slotted sub-images go straight into the slot that is not
// running. The slot is taken out of the boot order before its first byte is
// written; only after the package's end has passed its checksum and
// signature checks is each image read back and the boot loader switched to
// the slot. A package or request whose images cannot be taken in one pass
// (installation order not file order, images that are not slotted, out-of-
// band NAND data, a table beyond the head area) is not streamed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fetch/stream.h"
#include "flash/install_context.h"
#include "flash/profile.h"
#include "package/package.h"
#include "package/pass_check.h"

namespace upd {

struct INSTALL_STEP_S;

// One slotted image of the stream, in the order it arrives and is written.
struct STREAM_IMAGE_S {
  const INSTALL_STEP_S* pstStep = nullptr;
  const SLOT_PAIR_S* pstPair = nullptr;
  uint32_t ulPos = 0;       // table position
  uint32_t ulPassMask = 0;  // the mask of the pass that writes it
  PACKAGE_FILE_S stFile{};
  uint32_t ulAt = 0;   // offset within the slot's partition
  uint32_t ulCrc = 0;  // checksum of the bytes written
};

struct STREAM_PLAN_S {
  std::vector<STREAM_IMAGE_S> astImage;
  std::vector<uint32_t> aulPassMask;  // each pass's mask, in order
  bool bCustom = false;               // the customization archive is extracted on the way
  PACKAGE_FILE_S stCustom{};
};

// The head area's table, as UPDATE_GetFileStruct reads it from a file: true
// with the table filled, false when the table does not end in the head area.
[[nodiscard]] bool TableFromHead(const unsigned char* pucHead, PACKAGE_TABLE_S* pstTable, std::string* pstrWhy);

// Plans the streamed installation of the request: true, or false with why
// the package or request cannot be streamed.
[[nodiscard]] bool PlanStreamInstall(const UPDATE_PARA_S* pstPara, const PACKAGE_TABLE_S& stTable,
                                     STREAM_PLAN_S* pstPlan, std::string* pstrWhy);

// Installs from the stream, whose first ullRead bytes (the head area) pPass
// has seen: the images into the other slot, the rest of the package read to
// its end, then the checks (checksum unless forced, signature in builds that
// verify them), the read-back, the switch and the customization. 0, or the
// failure code (the stream's own result for a transfer that failed).
[[nodiscard]] int InstallFromStream(UPDATE_INSTALL_S* pstInstall, STREAM_PLAN_S* pstPlan, PackageStream* pStream,
                                    PackagePass* pPass, uint64_t ullRead);

}  // namespace upd
