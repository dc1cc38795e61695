// SPDX-License-Identifier: Apache-2.0
// The flash applets carried by the update executable, chosen by the first
// argument: flashcp (erase a range of an MTD device, copy a byte range of a
// file into it, read it back) and flash_eraseall (erase a whole MTD device,
// skipping bad blocks).
//
// Both return the process status to the entry: 0 on success, 1 after one
// "update: " line on standard error. Progress goes to standard output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd {
inline constexpr size_t kFlashcpChunk = 8192;  // copy and verify buffer, each of the two
}  // namespace upd

// flashcp [-g file_offset] [-l length] [-o flash_offset] source device
int flashcp_main(int argc, char** argv);
// flash_eraseall device
int flash_eraseall_main(int argc, char** argv);

// The parsed flashcp command line. Numbers are unsigned 32-bit, read like
// strtoul with base 0; absent options are 0. Missing operands are empty texts
// (they then fail to open).
struct FLASHCP_ARGS_S {
  uint32_t ulFileOffset;
  uint32_t ulLength;  // 0: the source file's size
  uint32_t ulFlashOffset;
  const char* pszSource;
  const char* pszDevice;
};

// Parses the options ":hg:l:o:" and the two operands (argv[0] is the applet
// name). 0, or 1 after printing the usage text to standard error ("-h", an
// unknown option or a missing value).
[[nodiscard]] int FLASHCP_ParseArgs(int argc, char** argv, FLASHCP_ARGS_S* pstArgs);

// Erase blocks that cover ulLength bytes: (erase size + length - 1) / erase
// size in unsigned 32-bit arithmetic. ulEraseSize must not be 0.
[[nodiscard]] uint32_t FLASHCP_EraseCount(uint32_t ulEraseSize, uint32_t ulLength);

// Formats one progress line: "\r%s: %lu/%lu (%u%%) " with the kind's text
// (0 "Erasing block", 1 "Writing kb", else "Verifying kb"). snprintf's result.
int FLASHCP_FormatProgress(char* pszOut, size_t ulSize, int iKind, unsigned long ulCur, unsigned long ulTotal);

// Formats the flash_eraseall progress line for the block at ulOffset.
int ERASEALL_FormatProgress(char* pszOut, size_t ulSize, uint32_t ulEraseSize, uint32_t ulOffset, uint32_t ulDevSize);
