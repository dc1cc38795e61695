// SPDX-License-Identifier: Apache-2.0
// The manufacturing-information file of a customization archive: carrying the
// unit's own identity entries (serial numbers, MAC address, code entry) over
// from the kernel's environment listing, and loading the adapted file into the
// manufacturing record. Messages are logged by module "update".
#pragma once

// Adapts the file (UPDATE_AdaptManuInfo) into "/tmp/oem/manuinfoTmp.txt"
// and loads that with "loadtools FILE ManuInfo". Returns 0 when the file does
// not exist, -1 when it cannot be adapted (logged here), otherwise the tool's
// status (the caller logs a failure).
[[nodiscard]] int UPDATE_LoadManuInfo(const char* pszManuFile);
// The same with the adapted file and the environment listing named.
[[nodiscard]] int UPDATE_LoadManuInfoWith(const char* pszManuFile, const char* pszTmpFile, const char* pszEnvFile);

// Copies the source to the adapted file line by line (pieces of at most 511
// characters, line ends unchanged), replacing each identity line by the
// matching line of "/proc/env" when there is one. Returns 0, or -1 with the
// failure logged and echoed here.
[[nodiscard]] int UPDATE_AdaptManuInfo(const char* pszSrcFile, const char* pszDstFile);
// The same against a given environment listing; it is read with
// "cat FILE | grep KEY" exactly as the fixed one is.
[[nodiscard]] int UPDATE_AdaptManuInfoWith(const char* pszSrcFile, const char* pszDstFile, const char* pszEnvFile);
