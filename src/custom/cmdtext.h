// SPDX-License-Identifier: Apache-2.0
// Command lines of the customization steps. They run through the shell, so
// every path placed into one must be plain text (letters, digits, "/", ".",
// "_", "-", "+"); the device's paths are, and so are the tests' directories.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace upd::custom {

// Room for any command of this module; the device's are far shorter.
inline constexpr size_t kCmdSize = 512;

[[nodiscard]] inline bool IsPlainPath(const char* psz) {
  if (psz == nullptr || *psz == '\0') return false;
  for (const char* p = psz; *p != '\0'; ++p) {
    const char c = *p;
    const bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '_' || c == '-' || c == '+';
    if (!bOk) return false;
  }
  return true;
}

// Fills a command buffer; false when the text does not fit.
[[nodiscard]] inline bool FormatCmd(char (&szCmd)[kCmdSize], const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
inline bool FormatCmd(char (&szCmd)[kCmdSize], const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int iLen = vsnprintf(szCmd, kCmdSize, fmt, ap);
  va_end(ap);
  return iLen >= 0 && static_cast<size_t>(iLen) < kCmdSize;
}

}  // namespace upd::custom
