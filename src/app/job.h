// SPDX-License-Identifier: Apache-2.0
// The update job: from a parsed request that names image kinds to its end.
// The main thread starts the worker and watches it; the worker fetches,
// checks and installs the package.
#pragma once

#include "app/cmdline.h"

// Runs the job for the request; returns the exit value of update_main. Returns
// only once the worker has finished its last step (record, "done!", removal
// of the package), except after a stall, when the worker may still run.
namespace upd {
[[nodiscard]] int RunJob(int argc, char** argv, UPDATE_PARA_S* pstPara);
}  // namespace upd

// The worker thread's entry. pvPara is a request allocated with new, which
// the worker owns and deletes; its result is not used. Its outcome reaches
// the main thread through the job state only, and its last act is the
// worker's completion mark.
void* UPDATE_LoadUpdate(void* pvPara);
