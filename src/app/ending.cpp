// SPDX-License-Identifier: Apache-2.0
// The job's ending: the boot-loader confirmation, the results report, the
// update record and the reboot. The confirmation echoes what is typed itself
// (the terminal's echo is off) and always gives the terminal back exactly as
// it found it.
#include "app/ending.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "flash/profile.h"
#include "package/image_kind.h"
#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sysctl.h"
#include "platform/sysinfo.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace {

constexpr const char* kMod = "update";
constexpr const char* kModComm = "update_comm";
// The kind's name in the results report; a kind without one reports as "null".
const char* ReportName(const upd::IMAGE_KIND_S& stKind) {
  return stKind.pszReportName != nullptr ? stKind.pszReportName : "null";
}

constexpr uint32_t kRebootDelaysMs[] = {6000, 2000, 1000};

void Echo(FILE* pOut, const char* pszText) {
  fputs(pszText, pOut);
  fflush(pOut);
}

// Escape-sequence memory of the reader: an arrow key is ESC '[' and one of A..D.
struct READ_STATE_S {
  bool bEscape = false;
  bool bSequence = false;
  size_t ulLen = 0;
};

void HandleChar(unsigned char ucChar, READ_STATE_S* pstState, FILE* pOut, char* pszAnswer) {
  if (ucChar == 8) {
    if (pstState->ulLen > 0) {
      pszAnswer[--pstState->ulLen] = '\0';
      Echo(pOut, "\b \b");
    }
    return;
  }
  if (ucChar == 27) {
    pstState->bEscape = true;
    return;
  }
  if (ucChar == '[') {
    if (pstState->bEscape) pstState->bSequence = true;
    return;
  }
  if (ucChar >= 'A' && ucChar <= 'D' && pstState->bSequence) {
    pstState->bEscape = false;
    pstState->bSequence = false;
    return;
  }
  if (ucChar < 32 || ucChar > 126 || pstState->ulLen >= upd::kAnswerSize - 1) return;
  pszAnswer[pstState->ulLen++] = static_cast<char>(ucChar);
  pszAnswer[pstState->ulLen] = '\0';
  fputc(ucChar, pOut);
  fflush(pOut);
}

}  // namespace

void UPDATE_ReadLineWith(int iInFd, FILE* pOut, char* pszAnswer) {
  memset(pszAnswer, 0, upd::kAnswerSize);
  READ_STATE_S stState;
  for (;;) {
    unsigned char ucChar = 0;
    ssize_t lRet = upd::ReadRetry(iInFd, &ucChar, 1);
    if (lRet <= 0 || ucChar == 13) return;  // end of input ends the answer too
    HandleChar(ucChar, &stState, pOut, pszAnswer);
  }
}

void UPDATE_ReadLine(char* pszAnswer) { UPDATE_ReadLineWith(STDIN_FILENO, stdout, pszAnswer); }

int UPDATE_ConfirmUbootWith(int iInFd, FILE* pOut) {
  static char s_szAnswer[upd::kAnswerSize];  // one answer buffer per process
  upd::plat::TerminalGuard guard(iInFd);
  Echo(pOut, "\r\nplease make sure the device will not be powered off or rebooted while updating!");
  Echo(pOut, "\r\nplease confirm (y/n):");
  if (guard.EchoOff() != 0) UPD_LOG_ONLY(kMod, "Set Attributes First Failed!");
  if (guard.MakeRaw() != 0) UPD_LOG_ONLY(kMod, "Set Attributes Second Failed!");
  UPDATE_ReadLineWith(iInFd, pOut, s_szAnswer);
  (void)guard.Restore();
  return (strcmp(s_szAnswer, "yes") == 0 || strcmp(s_szAnswer, "y") == 0) ? 0 : -1;
}

int UPDATE_ConfirmUboot() { return UPDATE_ConfirmUbootWith(STDIN_FILENO, stdout); }

bool upd::IsCompleteRequest(uint32_t ulUpdateType) {
  return ((upd::Profile()->ulSupportMask ^ ulUpdateType) & upd::kMaskAll) == 0;
}

void UPDATE_ReportResult(const UPDATE_PARA_S* pstPara) {
  const uint32_t ulType = pstPara->UpdateType;
  if (ulType & upd::kMaskUpdate) return;  // the package's own tool gave its report
  if (upd::IsCompleteRequest(ulType)) {
    UPD_LOG_ECHO(kModComm, "update all success!");
    return;
  }
  // Each kind the request has and the report names, in the kinds' report order.
  for (const upd::IMAGE_KIND_S* pstKind : upd::kReportOrder.Kinds()) {
    if (ulType & pstKind->ulMask) UPD_LOG_ECHO(kModComm, "update %s success!", ReportName(*pstKind));
  }
}

void upd::WriteUpdateRecordWith(const char* pszRecordPath, const char* pszVersionFile, const char* pszHeadInfo) {
  // A key the version file lacks keeps its "Unknown".
  VERSION_INFO_S stInfo{};
  upd::CopyField(stInfo.PubVersion, "Unknown");
  upd::CopyField(stInfo.NewPubVersion, "Unknown");
  upd::CopyField(stInfo.InnerVersion, "Unknown");
  (void)UPDATE_ReadVersionFileWith(pszVersionFile, stInfo.PubVersion, stInfo.NewPubVersion, stInfo.InnerVersion,
                                   stInfo.BuildDate, stInfo.BuildTime);
  upd::FilePtr pFile(fopen(pszRecordPath, "w"));
  if (!pFile) {
    UPD_PRINT(kMod, "Open recent update log file %s failed", pszRecordPath);
    return;
  }
  fprintf(pFile.get(), "Previous Verion: %s\n", stInfo.InnerVersion);
  fprintf(pFile.get(), "Upgraded Verion: %.*s\n", static_cast<int>(strnlen(pszHeadInfo, 255)), pszHeadInfo);
  fflush(pFile.get());
  char szCmd[600];
  snprintf(szCmd, sizeof(szCmd), "date>>%s", pszRecordPath);
  (void)UPDATE_RunShell(szCmd);
}

void upd::WriteUpdateRecord(const char* pszHeadInfo) {
  upd::WriteUpdateRecordWith(upd::path::kUpdateRecord, upd::path::kVersionFile, pszHeadInfo);
}

void UPDATE_RebootWith(pid_t pid, const uint32_t* pulDelaysMs, size_t ulCount, const char* pszResetFile) {
  for (size_t i = 0; i < ulCount; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pulDelaysMs[i]));
    (void)PLATFORM_SyncAndSignal(pid);
  }
  (void)PLATFORM_WriteResetWith(pszResetFile);
}

void UPDATE_Reboot() {
  // Process 1 is the init process: SIGTERM asks it to reboot the device.
  UPDATE_RebootWith(1, kRebootDelaysMs, sizeof(kRebootDelaysMs) / sizeof(kRebootDelaysMs[0]), upd::path::kProcRmcTest);
}

void upd::RunRebootCmd() { (void)UPDATE_RunShell(upd::kRebootCmdLine); }
