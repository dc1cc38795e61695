// SPDX-License-Identifier: Apache-2.0
// Starting other programs of the device and turning their end into a result.
//
//  UPDATE_RunShell  fixed command lines through the system shell:
//                   0, the exit status 1..255, or -1 (no shell, or a signal).
//  UPDATE_ExecCmd   a line split at blanks (quotes mean nothing), or a list of
//                   words, run without a shell within fixed limits.
//  UPDATE_ExecArgv  a ready argument vector, run without a shell: the exit
//                   status 0..255, 1 when the program cannot be started, -1
//                   after a signal or a failed wait.
// Operands from outside input are passed as words of their own, never joined
// into a line, so each reaches the program as exactly one argument.
// All three block the calling thread until the program has ended; messages
// are logged and echoed by module "update".
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <span>

namespace upd {

// Limits of UPDATE_ExecCmd.
inline constexpr int kExecMaxCmdLen = 511;  // characters of the whole command
inline constexpr int kExecMaxWords = 30;    // the program and its arguments
inline constexpr int kExecWordSize = 64;    // bytes a word, its NUL included

// Descriptors the child gets as standard output and standard error; -1 keeps
// the tool's own. The caller opens and closes them.
struct EXEC_IO_S {
  int iStdoutFd = -1;
  int iStderrFd = -1;
};

// Reads the next piece of a stream as fgets with a buffer of ulMax + 1 bytes
// would (up to ulMax characters, through the line end if it comes first),
// keeping any NUL bytes. Returns the piece's length; 0 at the end.
[[nodiscard]] size_t ReadLinePiece(FILE* pFile, char* pBuf, size_t ulMax);

// Runs a fixed command line through the system shell and reads the first
// piece of its output (ReadLinePiece). 0 when the shell cannot be started or
// the command prints nothing. No message.
[[nodiscard]] size_t ReadShellLine(const char* pszCmd, char* pBuf, size_t ulMax);

}  // namespace upd

[[nodiscard]] int UPDATE_RunShell(const char* pszCmd);
[[nodiscard]] int UPDATE_ExecCmd(const char* pszCmdLine, const upd::EXEC_IO_S* pstIo = nullptr);
[[nodiscard]] int UPDATE_ExecCmd(std::span<const char* const> words, const upd::EXEC_IO_S* pstIo = nullptr);
[[nodiscard]] int UPDATE_ExecCmd(std::initializer_list<const char*> words, const upd::EXEC_IO_S* pstIo = nullptr);
[[nodiscard]] int UPDATE_ExecArgv(char* const argv[], const upd::EXEC_IO_S* pstIo = nullptr);
