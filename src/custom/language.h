// SPDX-License-Identifier: Apache-2.0
// Language configuration: reading the supported languages and the default
// language from the device capability file, and loading them into the
// configuration record as a small configuration file. Messages are logged and
// echoed by module "update".
#pragma once

#include <cstdint>

namespace upd {

inline constexpr uint32_t kLanguageMaskWords = 4;  // 128 language ids, 32 per word
inline constexpr uint32_t kLanguageIdCount = 128;
inline constexpr uint8_t kNoDefaultLanguage = 255;

}  // namespace upd

// Reads "/var/devcap/devcap.xml". Returns 0 and fills both outputs when the
// file names a default language that lies in the supported set; otherwise -1
// with the reason logged and echoed here, and the outputs untouched.
[[nodiscard]] int UPDATE_GetXmlLanguage(uint32_t aulMask[upd::kLanguageMaskWords], uint8_t* pucDefault);
[[nodiscard]] int UPDATE_GetXmlLanguageWith(const char* pszXmlFile, uint32_t aulMask[upd::kLanguageMaskWords],
                                            uint8_t* pucDefault);

// Parses up to ulWordCount comma-separated decimal words into pulWords (the
// caller zeroes it first). Empty items are skipped; each item reads as the
// target's 32-bit strtoul does. A missing text or array does nothing.
void UPDATE_ParseLanguageMask(const char* pszText, uint32_t ulWordCount, uint32_t* pulWords);

// 1 when every word is 0, else 0.
[[nodiscard]] int UPDATE_IsLanguageMaskEmpty(const uint32_t* pulWords, uint32_t ulWordCount);

// 1 when the id is below 128 and its bit is set in the mask, else 0.
[[nodiscard]] int UPDATE_IsLanguageSupported(const uint32_t aulMask[upd::kLanguageMaskWords], uint32_t ulId);

// The language's code ("ZH", "EN", ...); an empty text for an id without one.
[[nodiscard]] const char* UPDATE_GetLanguageCode(uint32_t ulId);

// Makes the configuration record agree with the capability file: writes
// "/tmp/cfginfo.txt", loads it with loadtools and removes it again. Never
// fails the caller; every failure is logged and echoed here.
void UPDATE_LoadLanguageCfg();
void UPDATE_LoadLanguageCfgWith(const char* pszXmlFile, const char* pszCfgFile);
