// SPDX-License-Identifier: Apache-2.0
// Dated log lines and console echo. A line is built whole in memory and handed
// to the C library in one write, so the lines of the main thread and the worker
// never interleave inside a line; each dated line is flushed at once so a
// reboot right after a step loses nothing that was reported.
#include "platform/log.h"

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <string>

#include "platform/paths.h"

namespace {

std::atomic<FILE*> g_pLogFile{nullptr};

std::string FormatMessage(const char* fmt, va_list ap) {
  va_list apCopy;
  va_copy(apCopy, ap);
  char szSmall[512];
  int iLen = vsnprintf(szSmall, sizeof(szSmall), fmt, apCopy);
  va_end(apCopy);
  if (iLen < 0) return std::string();
  if (static_cast<size_t>(iLen) < sizeof(szSmall)) return std::string(szSmall, static_cast<size_t>(iLen));
  std::string strOut(static_cast<size_t>(iLen) + 1, '\0');
  vsnprintf(strOut.data(), strOut.size(), fmt, ap);
  strOut.resize(static_cast<size_t>(iLen));
  return strOut;
}

void WriteDatedLine(FILE* pFile, const char* module, int line, const std::string& strMsg, bool bNewline) {
  time_t tNow = time(nullptr);
  struct tm stTm {};
  localtime_r(&tNow, &stTm);
  // Date and time each live in a 12-byte buffer; a longer year is cut.
  char szDate[12];
  char szTime[12];
  snprintf(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday);
  snprintf(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", stTm.tm_hour, stTm.tm_min, stTm.tm_sec);

  std::string strLine;
  strLine.reserve(strMsg.size() + 48);
  strLine.append(szDate).append(" ").append(szTime).append("[").append(module).append(" ");
  strLine.append(std::to_string(line)).append("]").append(strMsg);
  if (bNewline) strLine.push_back('\n');
  fwrite(strLine.data(), 1, strLine.size(), pFile);
  fflush(pFile);
}

}  // namespace

void UPDATE_Log(unsigned flags, const char* module, int line, const char* fmt, ...) {
  FILE* pLog = (flags & upd::kLogFile) ? g_pLogFile.load() : nullptr;
  if (pLog == nullptr && !(flags & upd::kLogConsole)) return;

  va_list ap;
  va_start(ap, fmt);
  std::string strMsg = FormatMessage(fmt, ap);
  va_end(ap);
  const bool bNewline = !(flags & upd::kLogNoNewline);

  if (pLog != nullptr) WriteDatedLine(pLog, module, line, strMsg, bNewline);
  if (flags & upd::kLogConsole) {
    if (bNewline) strMsg.push_back('\n');
    fwrite(strMsg.data(), 1, strMsg.size(), stdout);
    fflush(stdout);
  }
}

void upd::OpenLogWith(const char* pszPath) {
  upd::CloseLog();
  FILE* pFile = fopen(pszPath, "a+");
  if (pFile == nullptr) {
    UPD_PRINT("update", "Open log file %s failed", pszPath);
    return;
  }
  g_pLogFile.store(pFile);
}

void upd::OpenLog() { upd::OpenLogWith(upd::path::kUpdateLog); }

void upd::CloseLog() {
  FILE* pFile = g_pLogFile.exchange(nullptr);
  if (pFile != nullptr) fclose(pFile);
}

bool upd::IsLogOpen() { return g_pLogFile.load() != nullptr; }
