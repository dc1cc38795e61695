// SPDX-License-Identifier: Apache-2.0
// Version grammar and comparison (log module "ver_cmp").
//
// A version is a class letter, two type characters, a two-character main
// number and optional "P", "L" and "C" segments in that order. It is parsed
// into a 5-character type code, a 9-character value code and a flag for a
// customization segment, and two versions compare by those codes.
#include <cstring>

#include "package/version.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

// Rank of each class letter as the first digit of the value code.
struct CLASS_DIGIT_S {
  char cLetter;
  char cDigit;
};
constexpr CLASS_DIGIT_S kClassDigits[] = {
    {'D', '0'}, {'A', '1'}, {'T', '2'}, {'C', '3'}, {'B', '4'}, {'R', '4'}, {'E', '5'}, {'F', '5'},
};

char ClassDigit(char cLetter) {
  for (const auto& st : kClassDigits) {
    if (st.cLetter == cLetter) return st.cDigit;
  }
  return '\0';
}

// A zero-filled copy of a version text: positions past its end read as NUL.
struct VER_TEXT_S {
  char sz[upd::kVerTextLen + 1 + 16];
};

// The "C" segment's body starting at position k: 3 type and 2 value characters.
void CopyCustom(const char* t, size_t k, char* Type, char* Value) {
  memcpy(Type + 2, t + k, 3);
  memcpy(Value + 7, t + k + 3, 2);
}

// An optional "C" segment at position k, the last thing examined.
int TrailingCustom(const char* t, size_t k, char* Type, char* Value) {
  if (t[k] == '\0') return 1;
  if (t[k] != 'C') return 0;
  CopyCustom(t, k + 1, Type, Value);
  return 1;
}

// The segments after "P" and its two characters (position 8 on).
int AfterPatch(const char* t, char* Type, char* Value, int* C) {
  switch (t[8]) {
    case '\0':
      return 1;
    case 'C':
      CopyCustom(t, 9, Type, Value);
      *C = 1;
      return 1;
    case 'L':
      memcpy(Value + 5, t + 9, 2);
      return TrailingCustom(t, 11, Type, Value);
    default:
      return 0;
  }
}

bool EndsInT(const char* psz) {
  size_t n = strlen(psz);
  return n > 0 && psz[n - 1] == 'T';
}

}  // namespace

int ver_parse(const char* s, char* Value, char* Type, int* C) {
  VER_TEXT_S stText{};
  upd::CopyField(stText.sz, upd::kVerTextLen + 1, s);
  const char* t = stText.sz;
  memcpy(Type, "00000", upd::kVerTypeSize);
  memcpy(Value, "000000000", upd::kVerValueSize);
  *C = 0;

  Value[0] = ClassDigit(t[0]);
  if (Value[0] == '\0') return 0;
  memcpy(Type, t + 1, 2);
  memcpy(Value + 1, t + 3, 2);
  switch (t[5]) {
    case '\0':
      return 1;
    case 'C':
      CopyCustom(t, 6, Type, Value);
      *C = 1;
      return 1;
    case 'P':
      memcpy(Value + 3, t + 6, 2);
      return AfterPatch(t, Type, Value, C);
    case 'L':
      memcpy(Value + 5, t + 6, 2);
      return TrailingCustom(t, 8, Type, Value);
    default:
      return 0;
  }
}

int ver_cmp(const char* pszImgVersion, const char* pszBoardVersion) {
  if (pszImgVersion == nullptr || pszBoardVersion == nullptr) return -1;
  // A test build on either side always counts as an update.
  if (EndsInT(pszImgVersion) || EndsInT(pszBoardVersion)) return 1;

  char szImgValue[upd::kVerValueSize], szImgType[upd::kVerTypeSize];
  char szBoardValue[upd::kVerValueSize], szBoardType[upd::kVerTypeSize];
  int iImgC = 0, iBoardC = 0;
  if (ver_parse(pszImgVersion, szImgValue, szImgType, &iImgC) == 0) {
    UPD_LOG_ECHO("ver_cmp", "Invalid img version %s", pszImgVersion);
    return 0;
  }
  if (ver_parse(pszBoardVersion, szBoardValue, szBoardType, &iBoardC) == 0) {
    UPD_LOG_ECHO("ver_cmp", "Invalid board version %s", pszBoardVersion);
    return 0;
  }
  UPD_LOG_ECHO("ver_cmp", "Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)",
               pszImgVersion, szImgType, szImgValue, iImgC, pszBoardVersion, szBoardType, szBoardValue, iBoardC);

  // A customized installation compared with a plain package: the
  // customization characters do not count.
  const bool bIgnoreCustom = iBoardC == 1 && iImgC == 0;
  const size_t ulTypeLen = bIgnoreCustom ? 2 : 5;
  const size_t ulValueLen = bIgnoreCustom ? 7 : 9;
  if (strncmp(szImgType, szBoardType, ulTypeLen) != 0) return -1;
  int iCmp = strncmp(szImgValue, szBoardValue, ulValueLen);
  return iCmp > 0 ? 1 : (iCmp < 0 ? -1 : 0);
}
