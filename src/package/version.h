// SPDX-License-Identifier: Apache-2.0
// Version and board compatibility of a package: the version grammar and its
// comparison (module "ver_cmp"), the compatible board list, the head text's
// fields and the validity check the job runs before installing (module
// "update"). The check remembers the installed inner version and the
// package's public version for the boot environment decision.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upd {

inline constexpr size_t kVerTextLen = 128;    // characters of a version text
inline constexpr size_t kVerTypeSize = 6;     // Type: 5 characters and NUL
inline constexpr size_t kVerValueSize = 10;   // Value: 9 characters and NUL
inline constexpr size_t kMaxBoardNames = 64;  // names of the list that are consulted
inline constexpr size_t kBoardNameLen = 19;   // significant characters of a board name
inline constexpr size_t kField1Len = 32;      // head text field 1, not interpreted
inline constexpr size_t kCrcSumLen = 10;      // head text field 3, decimal checksum

}  // namespace upd

// The interpreted fields of a head text, each cut to its significant length.
struct PACKAGE_HEAD_INFO_S {
  char InnerVersion[upd::kVerTextLen + 1];
  char szField1[upd::kField1Len + 1];
  char PubVersion[upd::kVerTextLen + 1];
  char szCrcSum[upd::kCrcSumLen + 1];
  int iFields;        // fields present, at most 4 counted
  uint32_t ulCrcSum;  // low 32 bits of szCrcSum, when iFields is 4
};

// Splits the head text `pszHeadInfo` (a 256-byte buffer, NUL-terminated or
// not) in place at each "$" and fills `pstInfo`. Empty fields keep their
// place. Fields after the fourth are skipped. Never fails.
namespace upd {
void SplitHeadInfo(char* pszHeadInfo, PACKAGE_HEAD_INFO_S* pstInfo);
}  // namespace upd

// Parses version `s` (first 128 characters) into `Value` (10-byte buffer),
// `Type` (6-byte buffer) and the customization flag `*C`. 1 valid, 0 invalid.
[[nodiscard]] int ver_parse(const char* s, char* Value, char* Type, int* C);

// Compares the package's version with the installed ("board") one: 1 when the
// package is newer (or either ends in "T"), 0 when not newer or a version is
// invalid, -1 when the types differ, the package is older or an argument is
// missing. Logs invalid versions and the parsed codes (log and echo).
[[nodiscard]] int ver_cmp(const char* pszImgVersion, const char* pszBoardVersion);

// 0 when the board type agrees with one of the first 64 names of the
// compatible list (a 1792-byte buffer, split in place) in its first 19
// characters; -1 after "Board type is not compatible." otherwise.
[[nodiscard]] int UPDATE_CheckBoardCompatible(char* pszCompatList, const char* pszBoardType);

// The validity check on explicit sources: the installed versions come from
// the version file `pszVersionFile`, the board type is `pszBoardType` or, when
// it is null, read from the system. `pszHeadInfo` (256 bytes) and
// `pszCompatList` (1792 bytes) are split in place; `*puCrcNum` receives the
// expected package checksum when the head text has one, else keeps its value.
// 0 may install; -2 versions unreadable or package not newer; -3 board not
// listed. Logs each refusal.
[[nodiscard]] int UPDATE_CheckUpdateValidWith(const char* pszVersionFile, const char* pszBoardType, int ForceFlag,
                                              char* pszHeadInfo, char* pszCompatList, uint32_t* puCrcNum);

// The validity check of the job, on "/.version" and the system's board type.
[[nodiscard]] int UPDATE_CheckUpdateValid(int ForceFlag, char* pszHeadInfo, char* pszCompatList, uint32_t* puCrcNum);

// Versions remembered by the last validity check for the boot environment
// decision: the installed InnerVersion (set once the version file was read)
// and the package's PubVersion (set once the head text was split). Empty
// until then; each check starts by clearing both.
namespace upd {
[[nodiscard]] const char* GetLocalInnerVersion();
[[nodiscard]] const char* GetImagePubVersion();
}  // namespace upd
