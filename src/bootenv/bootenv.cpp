// SPDX-License-Identifier: Apache-2.0
// The boot environment decision and the re-sealing of the environment and its
// backup copy. The copies are re-sealed one after the other (erase, then
// write), never both erased at once, so a failure or a power cut always
// leaves the boot loader one whole copy.
#include "bootenv/bootenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bootenv_ids.h"
#include "package/crc.h"
#include "package/version.h"
#include "platform/device.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace {

using namespace upd;

constexpr const char* kMod = "update_nvram";
constexpr size_t kEnvCrcSize = 4;

constexpr const char* kInnerPrefixes[kEnvIdCount] = {UPDATE_ENV_INNER_PREFIX_1, UPDATE_ENV_INNER_PREFIX_2};
constexpr const char* kExcludedBoards[kEnvIdCount] = {UPDATE_ENV_EXCLUDED_BOARD_1, UPDATE_ENV_EXCLUDED_BOARD_2};

// Characters at and after ulPos of the text, as a two-character string
// (positions past its end read as NUL).
int CompareTwo(const char* pszText, size_t ulPos, const char* pszWith) {
  char szTwo[3] = {};
  const size_t ulLen = strlen(pszText);
  for (size_t i = 0; i < 2 && ulPos + i < ulLen; ++i) szTwo[i] = pszText[ulPos + i];
  return strncmp(szTwo, pszWith, 2);
}

bool InList(const char* pszText, const char* const* ppszList, size_t ulLen) {
  for (size_t i = 0; i < kEnvIdCount; ++i) {
    if (strncmp(pszText, ppszList[i], ulLen) == 0) return true;
  }
  return false;
}

using BUF_PTR = upd::FreePtr<unsigned char>;

// One environment copy: its device, buffer and message texts.
struct ENV_COPY_S {
  const char* pszDev;
  const char* pszReadFail;  // "Env Failed to read flash" / "BakEnv ..."
  const char* pszErasePfx;  // "Env" / "BakEnv"
  upd::FdGuard stFd;
  BUF_PTR pucBuf;
};

int SeekStart(int iFd) {
  const off_t lPos = lseek(iFd, 0, SEEK_SET);
  if (lPos != 0) {
    UPD_LOG_ECHO(kMod, "Failed to opt file postion");
    return static_cast<int>(lPos);
  }
  return 0;
}

// Erases the copy's first S bytes and writes its buffer back: 0 or the failing
// request's result (logged).
int EraseAndWrite(ENV_COPY_S* pstCopy, FLASH_ERASE_INFO_S* pstErase, size_t ulSize, bool bLog) {
  const int iRet = PLATFORM_MtdErase(pstCopy->stFd.Get(), pstErase);
  if (iRet != 0) {
    if (bLog) {
      UPD_LOG_ECHO(kMod, "%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", pstCopy->pszErasePfx,
                   pstErase->ulStart, pstErase->ulLength, iRet);
    }
    return iRet;
  }
  if (int iSeek = SeekStart(pstCopy->stFd.Get()); iSeek != 0) return iSeek;
  const ssize_t lWritten = write(pstCopy->stFd.Get(), pstCopy->pucBuf.get(), ulSize);
  if (lWritten < 0) {
    if (bLog) UPD_LOG_ECHO_NONL(kMod, "Failed to wirte bakenv");
    return static_cast<int>(lWritten);
  }
  return 0;
}

// Re-seals one copy; after a failed write the copy is written once more from
// the buffer so that it is not left erased. The first failure's result counts.
int ResealCopy(ENV_COPY_S* pstCopy, FLASH_ERASE_INFO_S* pstErase, size_t ulSize) {
  const int iRet = EraseAndWrite(pstCopy, pstErase, ulSize, true);
  if (iRet == 0) return 0;
  (void)EraseAndWrite(pstCopy, pstErase, ulSize, false);
  return iRet;
}

// Opens the copy's device and reads its first S bytes: 0 or -1 (logged).
int OpenCopy(ENV_COPY_S* pstCopy) {
  pstCopy->stFd.Reset(open(pstCopy->pszDev, O_RDWR | O_SYNC | O_CLOEXEC));
  if (!pstCopy->stFd.Valid()) {
    UPD_LOG_ECHO(kMod, "Failed to open %s", pstCopy->pszDev);
    return -1;
  }
  return 0;
}

int ReadCopy(ENV_COPY_S* pstCopy, size_t ulSize) {
  (void)lseek(pstCopy->stFd.Get(), 0, SEEK_SET);
  if (read(pstCopy->stFd.Get(), pstCopy->pucBuf.get(), ulSize) < 0) {  // a short read keeps zeros
    UPD_LOG_ECHO(kMod, "%s", pstCopy->pszReadFail);
    return -1;
  }
  const unsigned char* pucData = pstCopy->pucBuf.get() + kEnvCrcSize;
  WriteLe32(pstCopy->pucBuf.get(), Crc32Update(0, pucData, ulSize - kEnvCrcSize));
  return 0;
}

BUF_PTR AllocZero(size_t ulSize, const char* pszFailMsg) {
  BUF_PTR p(static_cast<unsigned char*>(calloc(1, ulSize)));
  if (!p) UPD_LOG_ECHO(kMod, "%s", pszFailMsg);
  return p;
}

}  // namespace

namespace upd {

size_t EnvSizeFor(const char* pszPubVersion) {
  const int iMain = CompareTwo(pszPubVersion, 3, "22");
  if (iMain > 0 || (iMain == 0 && CompareTwo(pszPubVersion, 6, "15") >= 0)) return kEnvSizeNew;
  return kEnvSizeOld;
}

const char* const* EnvInnerPrefixes() { return kInnerPrefixes; }
const char* const* EnvExcludedBoards() { return kExcludedBoards; }

}  // namespace upd

int CheckEnvUpdateWith(const char* pszLocalInner, const char* pszImagePub, const char* pszBoardType,
                       const char* pszUbootRev) {
  if (!InList(pszLocalInner, kInnerPrefixes, kEnvPrefixLen)) return 0;
  if (InList(pszBoardType, kExcludedBoards, kEnvBoardLen)) return 0;
  if (EnvSizeFor(pszImagePub) == kEnvSizeOld) {
    UPD_LOG_ECHO(kMod, "Image need to update env");
    return 1;
  }
  if (CompareTwo(pszUbootRev, 2, "58") < 0) {
    UPD_LOG_ECHO(kMod, "Local need to update env");
    return 1;
  }
  return 0;
}

int CheckEnvUpdate() {
  char szUbootRev[kVersionSize] = {};
  char szBoardType[kVersionSize] = {};
  (void)UPDATE_GetUbootVersion(szUbootRev);  // "Unknown" when unreadable
  (void)UPDATE_GetBoardType(szBoardType);
  return CheckEnvUpdateWith(upd::GetLocalInnerVersion(), upd::GetImagePubVersion(), szBoardType, szUbootRev);
}

int UpdateEnvCrcWith(const char* pszEnvDev, const char* pszBackEnvDev, const char* pszImagePub) {
  const size_t ulSize = EnvSizeFor(pszImagePub);
  ENV_COPY_S stEnv{
      pszEnvDev, "Env Failed to read flash", "Env", {}, AllocZero(kEnvSizeOld, "malloc environment failed.")};
  if (!stEnv.pucBuf) return -1;
  ENV_COPY_S stBak{pszBackEnvDev,
                   "BakEnv Failed to read flash",
                   "BakEnv",
                   {},
                   AllocZero(kEnvSizeOld, "malloc environment_bak failed.")};
  if (!stBak.pucBuf) return -1;
  std::unique_ptr<FLASH_ERASE_INFO_S> pstErase(new (std::nothrow) FLASH_ERASE_INFO_S{});
  if (!pstErase) {
    UPD_LOG_ECHO(kMod, "malloc FLASH_ERASE_INFO_S failed.");
    return -1;
  }
  if (OpenCopy(&stEnv) != 0 || OpenCopy(&stBak) != 0) return -1;
  if (ReadCopy(&stEnv, ulSize) != 0 || ReadCopy(&stBak, ulSize) != 0) return -1;
  if (int iRet = SeekStart(stEnv.stFd.Get()); iRet != 0) return iRet;
  if (int iRet = SeekStart(stBak.stFd.Get()); iRet != 0) return iRet;
  pstErase->ulStart = 0;
  pstErase->ulLength = static_cast<uint32_t>(ulSize);
  // The backup is touched only once the primary is whole again.
  if (int iRet = ResealCopy(&stEnv, pstErase.get(), ulSize); iRet != 0) return iRet;
  return ResealCopy(&stBak, pstErase.get(), ulSize);
}

int UpdateEnvCrc() { return UpdateEnvCrcWith(path::kEnvMtd, path::kBackEnvMtd, upd::GetImagePubVersion()); }
