// SPDX-License-Identifier: Apache-2.0
// The pieces of a hand-over to the update tool a package carries: the
// parameter text szUpdatePara and its encoders, the extraction of the tool to
// "/tmp/busybox", the package directory rule and the launch of the tool as a
// child process. Used by the command-line hand-over (app) and by the
// self-replacement of an installation pass (flash). Messages are module
// "update".
#pragma once

#include <cstddef>
#include <cstdint>

struct PACKAGE_FILE_S;

namespace upd {

// szUpdatePara: 512 bytes zero-filled, at most 511 characters of words
// separated by spaces.
inline constexpr size_t kUpdateParaSize = 512;
inline constexpr size_t kBinDirSize = 512;  // the package directory buffer

// Appends one piece to szUpdatePara only when it fits whole within the 511
// characters: true when appended. A piece that does not fit is left out, so
// no word ever reaches the started tool cut in two.
bool AppendUpdatePara(char* pszUpdatePara, const char* pszPiece);

// Appends the space-separated words of pszWords one by one, each followed by
// one space, until the first word that no longer fits whole; that word and the
// ones after it are left out (the text keeps its order, only its tail goes).
void AppendUpdateParaWords(char* pszUpdatePara, const char* pszWords);

}  // namespace upd

// Appends the keyword of the exact image mask ("uImage ", "all ", ...). For a
// mask with no keyword the strict form appends nothing, the lenient form "all ".
void UPDATE_EncodeImageType(uint32_t ulMask, bool bStrict, char* pszUpdatePara);

// Appends " -f" when usForce is 1, then " -r" when usReboot is 1, " -w" otherwise.
void UPDATE_EncodeOptions(uint16_t usForce, uint16_t usReboot, char* pszUpdatePara);

// Starts "/tmp/busybox update -local <dir> <words of szUpdatePara> -loop"
// without a shell, each word one argument, and waits for it. The program is
// made executable by its owner through a descriptor; one that is not the
// tool's own file (another user's, writable by others, a link) is not started
// (-1, logged and echoed). 0 when it ended with status 0; otherwise its result
// as UPDATE_ExecArgv gives it (exit status, 1 when it cannot be started, -1
// after a signal), logged here.
[[nodiscard]] int UPDATE_LaunchUpdate(const char* pszDir, const char* pszUpdatePara);
// The same for another program in the place of "/tmp/busybox".
[[nodiscard]] int UPDATE_LaunchUpdateWith(const char* pszProgram, const char* pszDir, const char* pszUpdatePara);

// Extracts the update tool's entry from the package into "/tmp/busybox": 0, or
// -1 after "unpack update to %s failed." (log only).
[[nodiscard]] int UPDATE_ReplaceUpdate(const PACKAGE_FILE_S* pstEntry, const char* pszBinFile);
// The same into any target file.
[[nodiscard]] int UPDATE_ReplaceUpdateWith(const PACKAGE_FILE_S* pstEntry, const char* pszBinFile,
                                           const char* pszTarget);

// The directory part of a package path: the text before the "Program.bin"
// that ends it (its trailing "/" kept), or "." when the path is that name, so
// the directory names the very file that was checked. 0, or -1: size 1 or
// less (no message), a path not ending in "Program.bin" or a directory part
// of size characters or more (logged and echoed).
[[nodiscard]] int UPDATE_GetBinDir(const char* pszPath, char* pszDir, size_t size);
