// SPDX-License-Identifier: Apache-2.0
// src/bootenv/ owns the boot loader environment: when to re-seal it and the re-sealing.
// It may use job, package and platform; never custom, flash or fetch (its siblings), nor app.
//
// The boot loader's environment: whether a boot-loader update calls for
// re-sealing the environment and its backup copy, and the re-sealing itself.
//
// Each copy is S bytes at offset 0 of its partition ("/dev/mtd2" primary,
// "/dev/mtd7" backup): a CRC-32 word (little-endian) over bytes 4..S-1, then
// the data, kept byte for byte. S is 512 KiB or 128 KiB by the package's
// public version. Messages are module "update_nvram", logged and echoed.
#pragma once

#include <cstddef>

namespace upd {

inline constexpr size_t kEnvSizeOld = size_t{512} * 1024;
inline constexpr size_t kEnvSizeNew = size_t{128} * 1024;
inline constexpr size_t kEnvPrefixLen = 15;  // characters of an inner-version prefix compared
inline constexpr size_t kEnvBoardLen = 19;   // characters of a board type compared
inline constexpr size_t kEnvIdCount = 2;

// The environment size a package's public version calls for: 128 KiB when its
// characters 3-4 are above "22", or equal "22" with characters 6-7 at "15" or
// above; 512 KiB otherwise.
[[nodiscard]] size_t EnvSizeFor(const char* pszPubVersion);

// The built-in identifiers (build-time settings), kEnvIdCount of each.
[[nodiscard]] const char* const* EnvInnerPrefixes();
[[nodiscard]] const char* const* EnvExcludedBoards();

}  // namespace upd

// 1 when the environment must be re-sealed, 0 otherwise. Reads the versions
// the package validity check of the same job remembered, the boot loader
// revision and the board type; logs "Image need to update env" or "Local need
// to update env" when it answers 1.
[[nodiscard]] int CheckEnvUpdate();
// The decision on explicit inputs: installed inner version, package public
// version, board type and boot loader revision text.
[[nodiscard]] int CheckEnvUpdateWith(const char* pszLocalInner, const char* pszImagePub, const char* pszBoardType,
                                     const char* pszUbootRev);

// Re-seals both copies over the size the remembered package version calls
// for: 0, or -1 / the failing seek's, erase's or write's result (logged).
// One copy is erased and written completely before the other is touched, so
// at every moment at least one copy is whole; a copy whose write fails is
// written once more from the buffer in memory, and the operation then stops
// with the failed write's result.
[[nodiscard]] int UpdateEnvCrc();
// The same on explicit devices and package version.
[[nodiscard]] int UpdateEnvCrcWith(const char* pszEnvDev, const char* pszBackEnvDev, const char* pszImagePub);
