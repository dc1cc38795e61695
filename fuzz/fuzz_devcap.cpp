// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the device capability file's language entries (Mini-XML
// reader) on a file of the input's content, and the comma-separated language
// mask text on the input itself.
#include <cstdlib>

#include "custom/language.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t ulSize) {
  const std::string strText(reinterpret_cast<const char*>(pucData), ulSize);
  uint32_t aulWords[upd::kLanguageMaskWords] = {};
  UPDATE_ParseLanguageMask(strText.c_str(), upd::kLanguageMaskWords, aulWords);

  const std::string strXml = upd::fuzz::TempPath("devcap.xml");
  upd::fuzz::WriteFile(strXml, pucData, ulSize);
  uint32_t aulMask[upd::kLanguageMaskWords] = {};
  uint8_t ucDefault = upd::kNoDefaultLanguage;
  if (UPDATE_GetXmlLanguageWith(strXml.c_str(), aulMask, &ucDefault) == 0) {
    // A success names a supported default language with a code.
    if (UPDATE_IsLanguageSupported(aulMask, ucDefault) != 1) abort();
    (void)UPDATE_GetLanguageCode(ucDefault);
  }
  return 0;
}
