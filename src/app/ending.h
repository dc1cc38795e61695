// SPDX-License-Identifier: Apache-2.0
// The edges of an update job that face the operator and the device: the
// boot-loader confirmation read in raw mode, the results report, the update
// record, and the reboot (signals to init, or the fixed reboot command line).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app/cmdline.h"

namespace upd {
inline constexpr size_t kAnswerSize = 512;  // the answer holds at most 511 characters
inline constexpr const char* kRebootCmdLine = "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
}  // namespace upd

// Asks "please confirm (y/n):" on the console and reads the answer from
// standard input in raw mode, restoring the terminal settings exactly.
// 0 for exactly "yes" or "y", -1 otherwise. Settings failures are logged only.
[[nodiscard]] int UPDATE_ConfirmUboot();
// The same on an explicit input descriptor, echoing and prompting on pOut.
[[nodiscard]] int UPDATE_ConfirmUbootWith(int iInFd, FILE* pOut);

// Reads one answer from standard input into the 512-byte buffer: printable
// characters are stored and echoed, backspace removes the last one, arrow
// keys are swallowed, carriage return ends the answer. At most 511 characters
// are kept (more are ignored); the end of input or a read error ends the
// answer as typed so far.
void UPDATE_ReadLine(char* pszAnswer);
void UPDATE_ReadLineWith(int iInFd, FILE* pOut, char* pszAnswer);

// The results report ("update all success!" or one "update %s success!" per
// kind), module "update_comm"; nothing for a request with the Update.bin bit.
void UPDATE_ReportResult(const UPDATE_PARA_S* pstPara);

// True when the request covers exactly the complete set the device supports.
namespace upd {
[[nodiscard]] bool IsCompleteRequest(uint32_t ulUpdateType);
}  // namespace upd

// Replaces the update record with the installed and the package's inner
// versions and the date. pszHeadInfo is the job's 256-byte head text area.
// A record file that cannot be opened is reported on the console only.
namespace upd {
void WriteUpdateRecord(const char* pszHeadInfo);
void WriteUpdateRecordWith(const char* pszRecordPath, const char* pszVersionFile, const char* pszHeadInfo);
}  // namespace upd

// Sleeps 6, 2 and 1 seconds, each followed by sync and SIGTERM to init, then
// writes "r" to the reset file. Returns only if the system stays up.
void UPDATE_Reboot();
// The same sequence towards any process, with the delays in milliseconds and
// an explicit reset file.
void UPDATE_RebootWith(pid_t pid, const uint32_t* pulDelaysMs, size_t ulCount, const char* pszResetFile);

// Runs the fixed reboot command line (after a failed debug installation).
namespace upd {
void RunRebootCmd();
}  // namespace upd
