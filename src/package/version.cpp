// SPDX-License-Identifier: Apache-2.0
// Head text fields, compatible board list and the package validity check
// (log module "update").
#include <cstdlib>
#include <cstring>

#include "package/package.h"
#include "package/result.h"
#include "package/version.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace {

// Remembered for the boot environment decision, which the same worker makes
// after the check.
char g_szLocalInnerVersion[upd::kVerTextLen + 1];
char g_szImagePubVersion[upd::kVerTextLen + 1];

// Walks the "$"-separated pieces of a text buffer that may lack a NUL.
struct PIECE_CURSOR_S {
  char* pCur;
  char* pEnd;  // the text's end: its NUL or the end of its buffer
  bool bDone;
};

PIECE_CURSOR_S MakeCursor(char* pszText, size_t ulBufSize) {
  return PIECE_CURSOR_S{pszText, pszText + strnlen(pszText, ulBufSize), false};
}

// The next piece and its length; a "$" that ends it is replaced by NUL in
// place. False when the text is used up.
bool NextPiece(PIECE_CURSOR_S* pstCur, const char** ppPiece, size_t* pulLen) {
  if (pstCur->bDone) return false;
  char* pStart = pstCur->pCur;
  const size_t ulAvail = static_cast<size_t>(pstCur->pEnd - pStart);
  auto* pDollar = static_cast<char*>(memchr(pStart, '$', ulAvail));
  if (pDollar != nullptr) {
    *pDollar = '\0';
    *pulLen = static_cast<size_t>(pDollar - pStart);
    pstCur->pCur = pDollar + 1;
  } else {
    *pulLen = ulAvail;
    pstCur->bDone = true;
  }
  *ppPiece = pStart;
  return true;
}

// Copies a piece cut to the field, zero-filled.
void CopyPiece(char* pszDst, size_t ulSize, const char* pPiece, size_t ulLen) {
  size_t n = ulLen < ulSize - 1 ? ulLen : ulSize - 1;
  memcpy(pszDst, pPiece, n);
  memset(pszDst + n, 0, ulSize - n);
}

}  // namespace

void upd::SplitHeadInfo(char* pszHeadInfo, PACKAGE_HEAD_INFO_S* pstInfo) {
  memset(pstInfo, 0, sizeof(*pstInfo));
  PIECE_CURSOR_S stCur = MakeCursor(pszHeadInfo, upd::kHeadInfoSize);
  // The four interpreted fields in their order: destination and size.
  struct FIELD_S {
    char* pszDst;
    size_t ulSize;
  };
  const FIELD_S astFields[] = {
      {pstInfo->InnerVersion, sizeof(pstInfo->InnerVersion)},
      {pstInfo->szField1, sizeof(pstInfo->szField1)},
      {pstInfo->PubVersion, sizeof(pstInfo->PubVersion)},
      {pstInfo->szCrcSum, sizeof(pstInfo->szCrcSum)},
  };
  const char* pPiece = nullptr;
  size_t ulLen = 0;
  for (const FIELD_S& stField : astFields) {
    if (!NextPiece(&stCur, &pPiece, &ulLen)) break;
    CopyPiece(stField.pszDst, stField.ulSize, pPiece, ulLen);
    ++pstInfo->iFields;
  }
  // Later fields are skipped; the text is still split to its end.
  while (NextPiece(&stCur, &pPiece, &ulLen)) {
  }
  if (pstInfo->iFields == 4) {
    // Decimal, leading blanks and a sign accepted; the low 32 bits are kept.
    pstInfo->ulCrcSum = static_cast<uint32_t>(strtoll(pstInfo->szCrcSum, nullptr, 10));
  }
}

int UPDATE_CheckBoardCompatible(char* pszCompatList, const char* pszBoardType) {
  PIECE_CURSOR_S stCur = MakeCursor(pszCompatList, upd::kCompatListSize);
  const char* pPiece = nullptr;
  size_t ulLen = 0;
  size_t ulTried = 0;
  while (ulTried < upd::kMaxBoardNames && NextPiece(&stCur, &pPiece, &ulLen)) {
    if (ulLen == 0) continue;  // "$$" or a trailing "$" holds no name
    ++ulTried;
    char szName[upd::kBoardNameLen + 1];
    CopyPiece(szName, sizeof(szName), pPiece, ulLen);
    UPD_LOG_ONLY("update", "Get compatible board type: %s, pszBoardType: %s", szName, pszBoardType);
    if (strncmp(szName, pszBoardType, upd::kBoardNameLen) == 0) {
      UPD_LOG_ONLY("update", "Board Compatible");
      return 0;
    }
  }
  UPD_LOG_ECHO("update", "Board type is not compatible.");
  return -1;
}

int UPDATE_CheckUpdateValidWith(const char* pszVersionFile, const char* pszBoardType, int ForceFlag, char* pszHeadInfo,
                                char* pszCompatList, uint32_t* puCrcNum) {
  g_szLocalInnerVersion[0] = '\0';
  g_szImagePubVersion[0] = '\0';
  VERSION_INFO_S stLocal{};
  if (UPDATE_ReadVersionFileWith(pszVersionFile, stLocal.PubVersion, stLocal.NewPubVersion, stLocal.InnerVersion,
                                 stLocal.BuildDate, stLocal.BuildTime) != 0) {
    UPD_LOG_ONLY("update", "get Currentversion failed!");
    return upd::kResultNotNewer;
  }
  upd::CopyField(g_szLocalInnerVersion, stLocal.InnerVersion);

  PACKAGE_HEAD_INFO_S stImage;
  upd::SplitHeadInfo(pszHeadInfo, &stImage);
  upd::CopyField(g_szImagePubVersion, stImage.PubVersion);
  if (stImage.iFields == 4) {
    *puCrcNum = stImage.ulCrcSum;
    UPD_LOG_ONLY("update", "crcSum:%s, *puCrcNum:%u", stImage.szCrcSum, *puCrcNum);
  }

  char szBoardType[upd::kVersionSize];
  if (pszBoardType != nullptr) {
    upd::CopyField(szBoardType, pszBoardType);
  } else if (UPDATE_GetBoardType(szBoardType) != 0) {
    upd::CopyField(szBoardType, upd::kUnknown);
  }
  if (UPDATE_CheckBoardCompatible(pszCompatList, szBoardType) != 0) return upd::kResultIncompatible;
  if (ForceFlag == 1) return 0;

  UPD_LOG_ONLY("update",
               "BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
               "\nImage PubVersion: %s",
               szBoardType, stLocal.InnerVersion, stImage.InnerVersion, stLocal.PubVersion, stImage.PubVersion);
  if (ver_cmp(stImage.PubVersion, stLocal.PubVersion) > 0) return 0;
  UPD_LOG_ECHO("update", "Local version bigger than or equal as update version, not need update!");
  return upd::kResultNotNewer;
}

int UPDATE_CheckUpdateValid(int ForceFlag, char* pszHeadInfo, char* pszCompatList, uint32_t* puCrcNum) {
  return UPDATE_CheckUpdateValidWith(upd::path::kVersionFile, nullptr, ForceFlag, pszHeadInfo, pszCompatList, puCrcNum);
}

const char* upd::GetLocalInnerVersion() { return g_szLocalInnerVersion; }
const char* upd::GetImagePubVersion() { return g_szImagePubVersion; }
