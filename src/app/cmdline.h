// SPDX-License-Identifier: Apache-2.0
// The command line of the "update" applet: parsing,
// the usage text, the remote-address check, the request's log lines and the
// package names derived from the request. Messages are module "update".
#pragma once

#include <cstddef>
#include <cstdint>

#include "job/request.h"

// Parses the words after the program name into the request and appends every
// word it does not know, each followed by one space, to the 512-byte
// `pszWords`. 0: the request is ready; -1: hand the request over (a count rule
// was broken, an option lacks its value, or words were collected). After a
// broken count rule or a missing value the request holds its defaults.
[[nodiscard]] int UPDATE_ParseArgs(int argc, char** argv, UPDATE_PARA_S* pstPara, char* pszWords);

// Prints the usage text on the console.
void UPDATE_Usage();

// 0 when the request's transfer needs no address or has a valid one; -1 after
// printing the usage text (empty) or "invalid remote address: %s".
[[nodiscard]] int UPDATE_CheckRemoteAddr(const UPDATE_PARA_S* pstPara);

// 0 for four dot-separated groups of one to three decimal digits, else -1.
[[nodiscard]] int UPDATE_CheckIpAddr(const char* pszAddr);

// Logs "Start update process: ..." (log and echo) and the request (log only),
// the password masked in both.
void UPDATE_LogRequest(int argc, char** argv, const UPDATE_PARA_S* pstPara);

// Fills the remote package name and the local package path (512 bytes each).
void UPDATE_GetPackageName(const UPDATE_PARA_S* pstPara, char* pszRemoteName, char* pszLocalPath);
