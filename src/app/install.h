// SPDX-License-Identifier: Apache-2.0
// The installation sequence: the requested sub-images of a validated package
// are written into their partitions in a fixed order, in passes, with the
// customization applied and progress 60 to 95 published along the way.
//
// Either one pass labelled "All.bin" installs the device's complete set and
// further passes the extra kinds, or one pass runs per requested kind. Every
// pass runs the same step sequence filtered by its mask. Messages of the
// passes are logged by module "update_comm", those of the steps by "update".
// Runs on the job's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/install_context.h"
#include "job/request.h"
#include "package/package.h"

namespace upd {

// One pass of an installation: its mask and label.
struct INSTALL_PASS_S {
  uint32_t ulMask;
  const char* pszImageName;
};

inline constexpr size_t kMaxInstallPasses = 1 + kImageKindCount;

// The passes for a requested image mask on a board with ulSupportMask, in the
// order they run: the count written to astPass. The "All.bin" pass carries the
// mask 0x8a3 (narrowed to the board by UPDATE_InstallPass).
[[nodiscard]] size_t PlanInstallPasses(uint32_t ulUpdateType, uint32_t ulSupportMask,
                                       INSTALL_PASS_S astPass[kMaxInstallPasses]);

// One image step of the sequence, as the tables of install.cpp hold it.
struct INSTALL_STEP_S {
  uint32_t ulKind = 0;                    // the kind it writes, into its partition (the kind's slot)
  uint32_t ulAlsoFor = 0;                 // further kinds whose passes run it (a slave step its master's)
  int iLayoutEntry = -1;                  // runs only when this layout entry has a size; -1: always
  const char* pszAnnounce = nullptr;      // logged and echoed first
  void (*pfnPrepare)() = nullptr;         // run after the announcement, or nullptr
  const char* pszAfterPrepare = nullptr;  // logged and echoed after pfnPrepare, or nullptr
  const char* pszFailMsg = nullptr;       // log only on a failed write, which then ends the
                                          // sequence; nullptr: a failed write is ignored
  uint32_t ulProgress = 0;                // published after the row, run or not; 0: none
  bool bEchoReadLine = false;             // the sub-image line is echoed too
  bool bNeedsImage = true;                // an absent sub-image is not written (and fails the step)
};

// The kinds whose passes run a step: its kind and ulAlsoFor.
[[nodiscard]] constexpr uint32_t StepMask(const INSTALL_STEP_S& stStep) { return stStep.ulKind | stStep.ulAlsoFor; }

// True when the step runs in a pass of mask ulMask on this board.
[[nodiscard]] bool StepRunsFor(const INSTALL_STEP_S& stStep, uint32_t ulMask);
// A pass's mask as the pass runs it: "All.bin" narrowed to the board, the
// tool's bit added when the request has it.
[[nodiscard]] uint32_t PassMask(const UPDATE_INSTALL_S* pstInstall, uint32_t ulPassMask);
// A streamed pass's preparation, the file pass's without its checks and the
// customization (those wait for the package's end): 0 or the failing result.
[[nodiscard]] int PrepareStreamedPass(const UPDATE_INSTALL_S* pstInstall);
// A step's announcement and its sub-image line, as a file pass logs them.
void AnnounceStep(const UPDATE_INSTALL_S* pstInstall, const INSTALL_STEP_S& stStep, uint32_t ulPos);

// The main steps and the slave steps in their order.
[[nodiscard]] const INSTALL_STEP_S* InstallSteps(size_t* pulCount);
[[nodiscard]] const INSTALL_STEP_S* SlaveInstallSteps(size_t* pulCount);

}  // namespace upd

// Runs every pass of the request: 0, or the result of the first failing pass
// (logged here as "update %s failed! ulRet=%d"). Called once by the job.
[[nodiscard]] int UPDATE_InstallPackage(UPDATE_INSTALL_S* pstInstall);

// Runs one pass for the context's ulMask and pszImageName: its result.
[[nodiscard]] int UPDATE_InstallPass(UPDATE_INSTALL_S* pstInstall);

// The step sequence of one pass: 0, -4 for a checksum mismatch, or the
// non-zero result of the failing step (each step logs its own failure).
[[nodiscard]] int UPDATE_InstallImages(UPDATE_INSTALL_S* pstInstall, UPDATE_LINK_S* pstLink);

// The slave partitions' steps: 0 or the failing write's result.
[[nodiscard]] int UPDATE_InstallSlaveImages(UPDATE_INSTALL_S* pstInstall);
