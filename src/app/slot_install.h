// SPDX-License-Identifier: Apache-2.0
// The slot build's part of a job (UPDATE_SLOTS=ab): the checks before it
// starts, the slotted images written into the slot that is not running and
// read back, the boot loader's switch once the last of them is verified, and
// the commands "-mark-good" and "-slots". A default build compiles none of it.
#pragma once

#include <cstdint>

#include "flash/install_context.h"
#include "flash/profile.h"
#include "job/request.h"
#include "package/package.h"

namespace upd {

// Before a job: 0 when it may go on; -1 with a message when the request
// cannot be installed in a slot build (no booted slot on the kernel command
// line, no readable boot environment, some but not all slotted kinds, or a
// debug installation of a slotted kind). Nothing is changed either way.
[[nodiscard]] int CheckSlotJob(const UPDATE_PARA_S* pstPara);

// At the start of an installation: the target slot (the one not booted) and
// the slotted kinds the request writes. 0, or -1 with a message.
[[nodiscard]] int BeginSlotInstall(const UPDATE_PARA_S* pstPara);

// Writes one slotted sub-image into the target slot, reads it back, and when
// it was the request's last slotted image switches the boot loader to the
// target slot: 0, or the failing step's result (the switch is then not made).
[[nodiscard]] int InstallSlotImage(const SLOT_PAIR_S& stPair, const UPDATE_INSTALL_S* pstInstall,
                                   const PACKAGE_FILE_S& stFile, uint32_t ulKind);

// "update -mark-good" and "update -slots [-json]": true when argv is one of
// them, with its exit value in *piExit; false for any other command line.
[[nodiscard]] bool RunSlotCommand(int argc, char** argv, int* piExit);

}  // namespace upd
