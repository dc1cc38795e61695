// SPDX-License-Identifier: Apache-2.0
// The command-line hand-over: a command line with words this version does not
// know is handed, whole, to the update tool carried in the package.
#pragma once

#include "app/cmdline.h"

// Fetches the package, extracts its update tool to "/tmp/busybox" and runs it
// on the package's directory with the request's words (UPDATE_LaunchUpdate).
// Returns the started tool's result, or the failing step's code after its
// message (console only: the log is not open yet) and the failure signal.
[[nodiscard]] int RelocateUpdate(UPDATE_PARA_S* pstPara, const char* pszWords);

// Appends to the zero-filled 512-byte pszUpdatePara: the strict keyword of
// UpdateType without the Update.bin bit, "-f " for ForceFlag 1, "-w " for
// RebootFlag 0, then the collected words. Each piece goes in whole or not at
// all, and the words stop at the first one that would pass 511 characters.
void UPDATE_EncodeUpdatePara(const UPDATE_PARA_S* pstPara, const char* pszWords, char* pszUpdatePara);
