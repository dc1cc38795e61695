// SPDX-License-Identifier: Apache-2.0
// Logging and console reporting: one mechanism writes a dated line to the
// update log and/or the message to standard output.
//
// The log handle is process-wide and starts closed; while it is closed every
// variant reaches the console only and log-only messages are dropped. Failures
// to write are never reported to the caller.
#pragma once

#include <cstdio>

namespace upd {

// Where a message goes. Combine with kLogNoNewline when the message continues
// on the same line (in the log file and on the console).
enum LogFlag : unsigned {
  kLogFile = 1u,
  kLogConsole = 2u,
  kLogNoNewline = 4u,
};

inline constexpr unsigned kLogEcho = kLogFile | kLogConsole;

// Opens the update log at its fixed path (closing a handle already open). If it
// cannot be opened, "Open log file %s failed" reaches the console and the
// handle stays closed.
void OpenLog();
// The same for an explicit path; the tests and the sandbox use this.
void OpenLogWith(const char* pszPath);
// Flushes and closes the handle; a no-op when closed.
void CloseLog();
// True while a log handle is open.
bool IsLogOpen();

}  // namespace upd

// Writes one message. `module` is the source module name shown in the log line
// ("update", "update_comm", "update_nvram", "ver_cmp"), `line` the source line.
void UPDATE_Log(unsigned flags, const char* module, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Shorthands for the three variants. MOD is the module name literal.
#define UPD_LOG_ECHO(MOD, ...) UPDATE_Log(upd::kLogEcho, MOD, __LINE__, __VA_ARGS__)
#define UPD_LOG_ONLY(MOD, ...) UPDATE_Log(upd::kLogFile, MOD, __LINE__, __VA_ARGS__)
#define UPD_PRINT(MOD, ...) UPDATE_Log(upd::kLogConsole, MOD, __LINE__, __VA_ARGS__)
#define UPD_LOG_ECHO_NONL(MOD, ...) UPDATE_Log(upd::kLogEcho | upd::kLogNoNewline, MOD, __LINE__, __VA_ARGS__)
#define UPD_LOG_ONLY_NONL(MOD, ...) UPDATE_Log(upd::kLogFile | upd::kLogNoNewline, MOD, __LINE__, __VA_ARGS__)
#define UPD_PRINT_NONL(MOD, ...) UPDATE_Log(upd::kLogConsole | upd::kLogNoNewline, MOD, __LINE__, __VA_ARGS__)
