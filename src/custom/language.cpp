// SPDX-License-Identifier: Apache-2.0
// Language configuration: the supported-language mask and the default
// language of the device capability file, the language code table, and the
// configuration file that carries both into the configuration record.
#include "custom/language.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mxml.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "custom/cmdtext.h"
#include "custom/custom.h"
#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"

namespace {

constexpr const char* kMod = "update";
constexpr mode_t kCfgMode = 0600;  // read by loadtools, run as root

// A capability file is a few kilobytes. Anything beyond this is refused as
// not loadable, so a runaway file cannot take the memory of the device.
constexpr off_t kMaxXmlBytes = 1 << 20;

// Language id to code. 128 slots; the unused ones are {0, ""} and never match
// because the slot of id 0 comes first. Lookup takes the first slot with the id.
struct LANGUAGE_CODE_S {
  uint32_t ulId;    // language id
  char szCode[20];  // its code, at most 19 characters
};
constexpr LANGUAGE_CODE_S kLanguageCodes[upd::kLanguageIdCount] = {
    {0, "ZH"},  {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},   {4, "KO"},  {5, "FR"},   {6, "ES"},  {7, "RU"},
    {8, "DE"},  {9, "FA"},  {10, "PL"},   {11, "ID"},  {12, "TH"}, {13, "PT"},  {14, "AR"}, {15, "IW"},
    {16, "IT"}, {17, "EL"}, {18, "CS"},   {19, "TR"},  {20, "DA"}, {21, "NO"},  {22, "RO"}, {23, "DU"},
    {24, "SK"}, {25, "HU"}, {26, "BUL"},  {27, "CRO"}, {28, "LV"}, {30, "SER"}, {31, "VN"},
};

struct XmlDeleter {
  void operator()(mxml_node_t* p) const { mxmlDelete(p); }
};

// Reads an unsigned decimal number as strtoul with base 10 does on the
// device, whose unsigned long has 32 bits: leading blanks skipped, an
// optional sign, digits up to the first other character; a value beyond 32
// bits gives 4294967295, a minus sign negates modulo 2^32, no digits give 0.
uint32_t ReadUnsigned32(const char* psz) {
  const char* p = psz;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool bNegative = false;
  if (*p == '+' || *p == '-') bNegative = (*p++ == '-');
  uint64_t ullValue = 0;
  bool bOverflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    ullValue = ullValue * 10 + static_cast<uint64_t>(*p - '0');
    if (ullValue > UINT32_MAX) {
      bOverflow = true;
      ullValue = UINT32_MAX;
    }
  }
  if (bOverflow) return UINT32_MAX;
  uint32_t ulValue = static_cast<uint32_t>(ullValue);
  return bNegative ? static_cast<uint32_t>(0u - ulValue) : ulValue;
}

// Opens the capability file for reading without waiting on it: a FIFO or a
// device in its place must not block the installation (LoadXml refuses it).
FILE* OpenXml(const char* pszXmlFile) {
  int iFd = open(pszXmlFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (iFd < 0) return nullptr;
  int iFlags = fcntl(iFd, F_GETFL);
  FILE* pFile = iFlags >= 0 && fcntl(iFd, F_SETFL, iFlags & ~O_NONBLOCK) == 0 ? fdopen(iFd, "r") : nullptr;
  if (pFile == nullptr) close(iFd);
  return pFile;
}

// Loads the capability file; nullptr when it cannot be loaded (too large, not
// a regular file, or not XML), logged by the caller.
std::unique_ptr<mxml_node_t, XmlDeleter> LoadXml(FILE* pFile) {
  struct stat stInfo {};
  if (fstat(fileno(pFile), &stInfo) != 0 || !S_ISREG(stInfo.st_mode) || stInfo.st_size > kMaxXmlBytes) {
    return nullptr;
  }
  // No parent and no type callback: element content loads as text nodes.
  return std::unique_ptr<mxml_node_t, XmlDeleter>(mxmlLoadFile(nullptr, pFile, MXML_NO_CALLBACK));
}

// Reads the mask and the default from a loaded document; both start empty.
void ReadLanguageNodes(mxml_node_t* pTree, uint32_t aulMask[upd::kLanguageMaskWords], uint8_t* pucDefault) {
  mxml_node_t* pCustom = mxmlFindElement(pTree, pTree, "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
  if (pCustom == nullptr) {
    UPD_LOG_ECHO(kMod, "A custom node is NULL.");
  } else {
    UPDATE_ParseLanguageMask(mxmlElementGetAttr(pCustom, "SupportLanguage"), upd::kLanguageMaskWords, aulMask);
  }
  // The default may stand anywhere in the document.
  mxml_node_t* pCurrent = mxmlFindElement(pTree, pTree, "CurLanguage", nullptr, nullptr, MXML_DESCEND);
  if (pCurrent == nullptr) {
    UPD_LOG_ECHO(kMod, "Current language node is NULL.");
    return;
  }
  const char* pszText = mxmlGetText(pCurrent, nullptr);
  if (pszText != nullptr) *pucDefault = static_cast<uint8_t>(ReadUnsigned32(pszText) & 0xFFu);
}

}  // namespace

int UPDATE_GetXmlLanguage(uint32_t aulMask[upd::kLanguageMaskWords], uint8_t* pucDefault) {
  return UPDATE_GetXmlLanguageWith(upd::path::kDevCap, aulMask, pucDefault);
}

int UPDATE_GetXmlLanguageWith(const char* pszXmlFile, uint32_t aulMask[upd::kLanguageMaskWords], uint8_t* pucDefault) {
  uint32_t aulRead[upd::kLanguageMaskWords] = {};
  uint8_t ucDefault = upd::kNoDefaultLanguage;
  if (access(pszXmlFile, F_OK) != 0) {
    UPD_LOG_ECHO(kMod, "%s inexistence\n", pszXmlFile);
    return -1;
  }
  upd::FilePtr pFile(OpenXml(pszXmlFile));
  if (!pFile) {
    UPD_LOG_ECHO(kMod, "Failed to open file(%s)\n", pszXmlFile);
    return -1;
  }
  std::unique_ptr<mxml_node_t, XmlDeleter> pTree = LoadXml(pFile.get());
  pFile.reset();
  if (!pTree) {
    UPD_LOG_ECHO(kMod, "XmlNode is NULL.");
    return -1;
  }
  ReadLanguageNodes(pTree.get(), aulRead, &ucDefault);
  pTree.reset();

  if (ucDefault == upd::kNoDefaultLanguage && UPDATE_IsLanguageMaskEmpty(aulRead, upd::kLanguageMaskWords)) {
    UPD_LOG_ECHO(kMod, "Default and support language are inexistence.");
    return -1;
  }
  if (!UPDATE_IsLanguageSupported(aulRead, ucDefault)) {
    UPD_LOG_ECHO(kMod, "Default language(%u) is not in support language(%u/%u/%u/%u).", ucDefault, aulRead[0],
                 aulRead[1], aulRead[2], aulRead[3]);
    return -1;
  }
  memcpy(aulMask, aulRead, sizeof(aulRead));
  *pucDefault = ucDefault;
  return 0;
}

void UPDATE_ParseLanguageMask(const char* pszText, uint32_t ulWordCount, uint32_t* pulWords) {
  if (pszText == nullptr || pulWords == nullptr) return;
  uint32_t ulWord = 0;
  const char* p = pszText;
  while (*p != '\0' && ulWord < ulWordCount) {
    const char* pEnd = strchr(p, ',');
    if (pEnd == nullptr) pEnd = p + strlen(p);
    // Two commas in a row make an empty item, which is skipped.
    if (pEnd != p) pulWords[ulWord++] = ReadUnsigned32(p);
    p = *pEnd == ',' ? pEnd + 1 : pEnd;
  }
}

int UPDATE_IsLanguageMaskEmpty(const uint32_t* pulWords, uint32_t ulWordCount) {
  for (uint32_t i = 0; i < ulWordCount; ++i) {
    if (pulWords[i] != 0) return 0;
  }
  return 1;
}

int UPDATE_IsLanguageSupported(const uint32_t aulMask[upd::kLanguageMaskWords], uint32_t ulId) {
  if (ulId >= upd::kLanguageIdCount) return 0;
  return (aulMask[ulId / 32] >> (ulId % 32)) & 1u ? 1 : 0;
}

const char* UPDATE_GetLanguageCode(uint32_t ulId) {
  for (const LANGUAGE_CODE_S& stSlot : kLanguageCodes) {
    if (stSlot.ulId == ulId) return stSlot.szCode;
  }
  return "";
}

namespace {

// Writes the configuration file's lines, each ended by CR LF and built in a
// 64-character buffer. 0, or -1 when a write or the close fails.
int WriteCfgFile(FILE* pFile, const uint32_t aulMask[upd::kLanguageMaskWords], uint8_t ucDefault) {
  char aszLines[5][64] = {};
  size_t ulCount = 0;
  snprintf(aszLines[ulCount++], sizeof(aszLines[0]), "@@\r\n");
  snprintf(aszLines[ulCount++], sizeof(aszLines[0]), "E_CONFIG_VER:1.00\r\n");
  // An id without a code (29, 32-127) still gets its default line, with an
  // empty code rather than an invented one.
  const char* pszCode = UPDATE_GetLanguageCode(ucDefault);
  if (ucDefault != upd::kNoDefaultLanguage && ucDefault < upd::kLanguageIdCount) {
    snprintf(aszLines[ulCount++], sizeof(aszLines[0]), "DEFAULT_LANGUAGE:%s\r\n", pszCode);
  }
  if (!UPDATE_IsLanguageMaskEmpty(aulMask, upd::kLanguageMaskWords)) {
    snprintf(aszLines[ulCount++], sizeof(aszLines[0]), "SUPPORT_LANGUAGE:%x,%x,%x,%x\r\n", aulMask[0], aulMask[1],
             aulMask[2], aulMask[3]);
  }
  snprintf(aszLines[ulCount++], sizeof(aszLines[0]), "$$\r\n");
  int iRet = 0;
  for (size_t i = 0; i < ulCount; ++i) {
    if (fputs(aszLines[i], pFile) == EOF) iRet = -1;
  }
  if (fclose(pFile) != 0) iRet = -1;
  return iRet;
}

}  // namespace

void UPDATE_LoadLanguageCfg() { UPDATE_LoadLanguageCfgWith(upd::path::kDevCap, upd::path::kCfgInfo); }

void UPDATE_LoadLanguageCfgWith(const char* pszXmlFile, const char* pszCfgFile) {
  uint32_t aulMask[upd::kLanguageMaskWords] = {};
  uint8_t ucDefault = upd::kNoDefaultLanguage;
  if (UPDATE_GetXmlLanguageWith(pszXmlFile, aulMask, &ucDefault) != 0) return;
  UPD_LOG_ECHO(kMod, "Get xml language default:%u, support:%u,%u,%u,%u.", ucDefault, aulMask[0], aulMask[1], aulMask[2],
               aulMask[3]);

  char szRemove[upd::custom::kCmdSize];
  FILE* pFile = nullptr;
  if (upd::custom::IsPlainPath(pszCfgFile) && upd::custom::FormatCmd(szRemove, "rm -f %s", pszCfgFile)) {
    // Created anew as a file of our own: never written through a planted link.
    upd::FdGuard stFd(upd::CreateOwnFile(pszCfgFile, kCfgMode, O_WRONLY));
    pFile = stFd.Valid() ? fdopen(stFd.Get(), "w") : nullptr;
    if (pFile != nullptr) (void)stFd.Release();
  }
  if (pFile == nullptr) {
    UPD_LOG_ECHO(kMod, "Failed to open %s.", pszCfgFile);
    return;
  }
  // A file cut short by a full /tmp is never loaded.
  if (WriteCfgFile(pFile, aulMask, ucDefault) != 0) {
    UPD_LOG_ECHO(kMod, "Failed to write %s.", pszCfgFile);
  } else {
    long lRet = UPDATE_LoadCfgInfo(pszCfgFile);
    if (lRet != 0) UPD_LOG_ECHO(kMod, "Failed to load %s, %ld.", pszCfgFile, lRet);
  }
  (void)UPDATE_RunShell(szRemove);
}
