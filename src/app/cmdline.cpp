// SPDX-License-Identifier: Apache-2.0
// Command line of the update applet. Every word the parser knows is a row of a
// table (the transfer options are the transfers' rows, fetch/transfer.h); the
// parser itself is one loop over the words.
#include "app/cmdline.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "build_config.h"
#include "fetch/transfer.h"
#include "flash/profile.h"
#include "package/image_kind.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr const char* kMod = "update";
constexpr const char* kPackageFile = "Program.bin";

struct PARSE_CTX_S {
  UPDATE_PARA_S* pstPara;
  bool bNoSelfUpdate;  // an info word or "-loop" stood on the line
};

using ApplyFn = void (*)(PARSE_CTX_S& stCtx, const char* pszValue);

struct ARG_RULE_S {
  const char* pszWord;
  bool bTakesValue;
  ApplyFn pfnApply;
};

void SetInfo(PARSE_CTX_S& stCtx, uint16_t usInfo) {
  // An info word drops the kinds gathered so far; later keywords add again.
  stCtx.pstPara->UpdateType = 0;
  stCtx.pstPara->InfoType = usInfo;
  stCtx.bNoSelfUpdate = true;
}

// Words with a meaning of their own besides the transfer options, in no
// particular order.
constexpr ARG_RULE_S kArgRules[] = {
    {"-version", false, [](PARSE_CTX_S& c, const char*) { SetInfo(c, upd::kInfoVersion); }},
    {"-ver", false, [](PARSE_CTX_S& c, const char*) { SetInfo(c, upd::kInfoVersion); }},
    {"-v", false, [](PARSE_CTX_S& c, const char*) { SetInfo(c, upd::kInfoVersion); }},
    {"-i", false, [](PARSE_CTX_S& c, const char*) { SetInfo(c, upd::kInfoInnerVersion); }},
    {"-innerversion", false, [](PARSE_CTX_S& c, const char*) { SetInfo(c, upd::kInfoInnerVersion); }},
    {"-help", false, [](PARSE_CTX_S& c, const char*) { SetInfo(c, upd::kInfoUsage); }},
    {"-h", false, [](PARSE_CTX_S& c, const char*) { SetInfo(c, upd::kInfoUsage); }},
    {"-d", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->DebugFlag = 1; }},
    {"-debug", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->DebugFlag = 1; }},
    {"-check", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->CheckFlag = 1; }},
    {"-c", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->CheckFlag = 1; }},
    {"-reboot", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->RebootFlag = 1; }},
    {"-r", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->RebootFlag = 1; }},
    {"-wait", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->RebootFlag = 0; }},
    {"-w", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->RebootFlag = 0; }},
    {"-force", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->ForceFlag = 1; }},
    {"-f", false, [](PARSE_CTX_S& c, const char*) { c.pstPara->ForceFlag = 1; }},
    {"-path", true,
     [](PARSE_CTX_S& c, const char* v) {
       c.pstPara->PathFlag = 1;
       upd::CopyField(c.pstPara->szPath, v);
     }},
    {"-P", true,
     [](PARSE_CTX_S& c, const char* v) {
       c.pstPara->PathFlag = 1;
       upd::CopyField(c.pstPara->szPath, v);
     }},
    {"-loop", false, [](PARSE_CTX_S& c, const char*) { c.bNoSelfUpdate = true; }},
    {"-u", true, [](PARSE_CTX_S& c, const char* v) { upd::CopyField(c.pstPara->szUser, v); }},
    {"-username", true, [](PARSE_CTX_S& c, const char* v) { upd::CopyField(c.pstPara->szUser, v); }},
    {"-p", true, [](PARSE_CTX_S& c, const char* v) { upd::CopyField(c.pstPara->szPassword, v); }},
    {"-password", true, [](PARSE_CTX_S& c, const char* v) { upd::CopyField(c.pstPara->szPassword, v); }},
    {"0", false, [](PARSE_CTX_S&, const char*) {}},
    {"1", false, [](PARSE_CTX_S&, const char*) {}},
};

// Allowed number of words (program name included) by first argument, for
// the words that are no transfer option (those carry their own rule). Both
// are collected as unknown words.
struct COUNT_RULE_S {
  const char* pszFirst;
  int iMin;
  int iMax;
};

constexpr COUNT_RULE_S kCountRules[] = {
    {"-web", 3, INT_MAX},
    {"-fix", 3, 3},
};

void SetDefaults(UPDATE_PARA_S* pstPara) {
  memset(pstPara, 0, sizeof(*pstPara));
  pstPara->InfoType = upd::kInfoUsage;
  pstPara->TransType = upd::kTransTftp;
  pstPara->RebootFlag = 1;
  upd::CopyField(pstPara->szUser, "admin");
  upd::CopyField(pstPara->szPassword, UPDATE_DEFAULT_PASSWORD);
}

bool CountRuleHolds(int argc, char** argv) {
  const upd::TRANSFER_S* pstTransfer = upd::FindTransferWord(argv[1]);
  if (pstTransfer != nullptr && pstTransfer->iMaxWords != 0) {
    return argc >= pstTransfer->iMinWords && argc <= pstTransfer->iMaxWords;
  }
  for (const COUNT_RULE_S& stRule : kCountRules) {
    if (strcmp(argv[1], stRule.pszFirst) == 0) return argc >= stRule.iMin && argc <= stRule.iMax;
  }
  return true;
}

const ARG_RULE_S* FindArgRule(const char* pszWord) {
  for (const ARG_RULE_S& stRule : kArgRules) {
    if (strcmp(stRule.pszWord, pszWord) == 0) return &stRule;
  }
  return nullptr;
}

// The image mask an image keyword names, or 0 for any other word.
uint32_t KeywordMask(const char* pszWord) {
  if (strcmp(pszWord, upd::kAllKeyword) == 0) return upd::kMaskAll;
  for (const upd::IMAGE_KIND_S& stKind : upd::kImageKinds) {
    for (const char* pszKeyword : stKind.apszKeywords) {
      if (pszKeyword != nullptr && strcmp(pszKeyword, pszWord) == 0) return stKind.ulMask;
    }
  }
  return 0;
}

uint32_t SupportMask() {
  const DEVICE_PROFILE_S* pstProfile = upd::Profile();
  return pstProfile != nullptr ? pstProfile->ulSupportMask : 0;
}

// Appends a word and one space; a word that no longer fits whole within the
// 511 characters is left out, so no word reaches the next tool cut in two.
void CollectWord(char* pszWords, const char* pszWord) {
  size_t ulUsed = strlen(pszWords);
  size_t ulLen = strlen(pszWord);
  if (ulUsed + ulLen + 1 > upd::kParaWordsSize - 1) return;
  memcpy(pszWords + ulUsed, pszWord, ulLen);
  pszWords[ulUsed + ulLen] = ' ';
  pszWords[ulUsed + ulLen + 1] = '\0';
}

}  // namespace

int UPDATE_ParseArgs(int argc, char** argv, UPDATE_PARA_S* pstPara, char* pszWords) {
  SetDefaults(pstPara);
  if (argc >= 2 && !CountRuleHolds(argc, argv)) return -1;

  PARSE_CTX_S stCtx{pstPara, false};
  bool bCollected = false;
  for (int i = 1; i < argc; ++i) {
    const char* pszWord = argv[i];
    const ARG_RULE_S* pstRule = FindArgRule(pszWord);
    const upd::TRANSFER_S* pstTransfer = pstRule == nullptr ? upd::FindTransferWord(pszWord) : nullptr;
    if (pstRule != nullptr || pstTransfer != nullptr) {
      const char* pszValue = nullptr;
      if (pstTransfer != nullptr || pstRule->bTakesValue) {
        if (i + 1 >= argc) {  // an option without its value: nothing to parse
          SetDefaults(pstPara);
          return -1;
        }
        pszValue = argv[++i];
      }
      if (pstRule != nullptr) {
        pstRule->pfnApply(stCtx, pszValue);
      } else {
        pstPara->TransType = pstTransfer->usType;
        pstTransfer->pfnApply(pstPara, pszValue);
      }
    } else if (const uint32_t ulMask = KeywordMask(pszWord); ulMask != 0) {
      pstPara->UpdateType = static_cast<uint16_t>(pstPara->UpdateType | (ulMask & SupportMask()));
    } else {
      CollectWord(pszWords, pszWord);
      bCollected = true;
    }
  }
  if (!stCtx.bNoSelfUpdate) pstPara->UpdateType |= upd::kMaskUpdate;
  return bCollected ? -1 : 0;
}

namespace {

struct USAGE_LINE_S {
  const char* pszText;
  uint32_t ulNeedMask;  // printed only when the profile supports these kinds (0: always)
};

constexpr USAGE_LINE_S kUsageLines[] = {
    {"update software of device.\n", 0},
    {"Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n", 0},
    {"Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n", 0},
    {"PROTOCOL:", 0},
    {"        -tftp           load remote file with tftp protocol", 0},
    {"        -ftp            load remote file with  ftp protocol", 0},
    {"        -local          load file from local path", 0},
    {"        -mycloud        load file from cloud", 0},
    {"FILE:", 0},
    {"        all             update uImage, program and webctrl of device", 0},
    {"        uImage          update uImage  of device", 0},
    {"        program         update program of device", 0},
    {"        config          update config of device", 0},
    {"        u-boot          update u-boot  of device", 0},
    {"        activex         update activex and logo of device", 0},
    {"        slaveuboot      update slave uboot of device", upd::kMaskSlaveUboot},
    {"        slavekernel     update slave kernel of device", upd::kMaskSlaveKernel},
    {"        slaveprogram    update slave program of device", upd::kMaskSlaveProgram},
    {"OPTION:", 0},
    {"        -username ftp username to be used", 0},
    {"        -password ftp password to be used", 0},
    {"        -reboot   reboot  device after update", 0},
    {"        -wait     not reboot device after update", 0},
    {"        -force    force update and ignore version", 0},
    {"        -path     path of files in tftp or ftp server", 0},
    {"        -help     print help", 0},
};

}  // namespace

void UPDATE_Usage() {
  UPD_PRINT(kMod, "Update %s", UPDATE_VERSION_TEXT);
  const uint32_t ulSupport = SupportMask();
  for (const USAGE_LINE_S& stLine : kUsageLines) {
    if ((stLine.ulNeedMask & ulSupport) != stLine.ulNeedMask) continue;
    UPD_PRINT(kMod, "%s", stLine.pszText);
  }
}

int UPDATE_CheckIpAddr(const char* pszAddr) {
  int iDots = 0;
  int iDigits = 0;
  for (const char* p = pszAddr; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      ++iDigits;
    } else if (*p == '.') {
      if (iDigits == 0 || iDigits > 3) {
        UPD_LOG_ECHO(kMod, "ip address  error(j)");
        return -1;
      }
      ++iDots;
      iDigits = 0;
    } else {
      return -1;
    }
  }
  if (iDots == 3 && iDigits >= 1 && iDigits <= 3) return 0;
  UPD_LOG_ECHO(kMod, "ip address  error(i)");
  return -1;
}

int UPDATE_CheckRemoteAddr(const UPDATE_PARA_S* pstPara) {
  if (!upd::TransferOf(pstPara->TransType).bNeedsRemote) return 0;
  if (pstPara->szRemote[0] == '\0') {
    UPDATE_Usage();
    return -1;
  }
  if (UPDATE_CheckIpAddr(pstPara->szRemote) != 0) {
    UPD_LOG_ECHO(kMod, "invalid remote address: %s", pstPara->szRemote);
    return -1;
  }
  return 0;
}

void UPDATE_LogRequest(int argc, char** argv, const UPDATE_PARA_S* pstPara) {
  char szLine[upd::kParaWordsSize] = {};
  bool bMaskNext = false;
  for (int i = 0; i < argc; ++i) {
    const char* pszWord = bMaskNext ? upd::kPasswordMask : argv[i];
    bMaskNext = strcmp(argv[i], "-p") == 0 || strcmp(argv[i], "-password") == 0;
    upd::AppendField(szLine, sizeof(szLine), pszWord);
    upd::AppendField(szLine, sizeof(szLine), " ");
  }
  UPD_LOG_ECHO(kMod, "Start update process: %s", szLine);
  UPD_LOG_ONLY(kMod, "TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s", pstPara->TransType,
               pstPara->UpdateType, pstPara->ForceFlag, pstPara->szRemote, pstPara->szUser, upd::kPasswordMask);
}

void UPDATE_GetPackageName(const UPDATE_PARA_S* pstPara, char* pszRemoteName, char* pszLocalPath) {
  const upd::TRANSFER_S& stTransfer = upd::TransferOf(pstPara->TransType);
  if (pstPara->PathFlag == 1) {
    snprintf(pszRemoteName, upd::kPackageNameSize, "%s/%s", pstPara->szPath, kPackageFile);
    upd::CopyField(pszLocalPath, upd::kPackageNameSize, stTransfer.bLandsInTmp ? upd::path::kPackage : pszRemoteName);
    return;
  }
  upd::CopyField(pszRemoteName, upd::kPackageNameSize, stTransfer.pszBareName);
  upd::CopyField(pszLocalPath, upd::kPackageNameSize, upd::path::kPackage);
}
