// SPDX-License-Identifier: Apache-2.0
// Manufacturing information: the package's file is copied line by line into
// the adapted file, with the unit's identity lines taken from the kernel's
// environment listing, and the adapted file is loaded with loadtools.
#include "custom/manuinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "custom/cmdtext.h"
#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"

namespace {

constexpr const char* kMod = "update";
constexpr const char* kManuInfoTmpName = "manuinfoTmp.txt";
constexpr mode_t kAdaptedMode = 0600;  // read by loadtools, run as root

// A line is handled in pieces of at most this many characters.
constexpr size_t kPieceChars = 511;

// Identity keys, tested in this order against the start of a line's key; a
// key that merely begins with one of these names counts as that name.
struct IDENTITY_KEY_S {
  const char* pszName;  // also what the environment line must contain
  size_t ulCmpLen;      // characters compared at the start of the key
};
constexpr IDENTITY_KEY_S kIdentityKeys[] = {
    {"DEVICE_SERIAL_NUMBER", 20},
    {"MAC_ADDRESS", 11},
    {"BOARD_SERIAL_NUMBER", 19},
    {"ACTIVE_CODE", 11},
};

// Reads the next piece as fgets with a 512-byte buffer would: see ReadLinePiece.
size_t ReadPiece(FILE* pFile, char* pBuf) { return upd::ReadLinePiece(pFile, pBuf, kPieceChars); }

// The identity key of a piece, or nullptr. The key is the text before the
// first colon, leading colons skipped.
const IDENTITY_KEY_S* FindIdentityKey(std::string_view piece) {
  size_t ulStart = piece.find_first_not_of(':');
  if (ulStart == std::string_view::npos) return nullptr;
  std::string_view key = piece.substr(ulStart);
  key = key.substr(0, key.find(':'));
  for (const IDENTITY_KEY_S& stKey : kIdentityKeys) {
    if (key.size() >= stKey.ulCmpLen && memcmp(key.data(), stKey.pszName, stKey.ulCmpLen) == 0) return &stKey;
  }
  return nullptr;
}

// The first environment line that contains the key, as "cat FILE | grep KEY"
// prints it (at most 511 characters, with its line end). 0 when there is none.
size_t ReadEnvLine(const char* pszEnvFile, const char* pszKey, char* pBuf) {
  char szCmd[upd::custom::kCmdSize];
  if (!upd::custom::FormatCmd(szCmd, "cat %s | grep %s", pszEnvFile, pszKey)) return 0;
  return upd::ReadShellLine(szCmd, pBuf, kPieceChars);
}

}  // namespace

int UPDATE_LoadManuInfo(const char* pszManuFile) {
  char szTmpFile[upd::custom::kCmdSize];
  if (!upd::custom::FormatCmd(szTmpFile, "%s/%s", upd::path::kOemDir, kManuInfoTmpName)) return -1;
  return UPDATE_LoadManuInfoWith(pszManuFile, szTmpFile, upd::path::kProcEnv);
}

int UPDATE_LoadManuInfoWith(const char* pszManuFile, const char* pszTmpFile, const char* pszEnvFile) {
  UPD_LOG_ONLY(kMod, "UPDATE_LoadManuInfo file : %s.", pszManuFile);
  if (access(pszManuFile, F_OK) != 0) return 0;
  if (UPDATE_AdaptManuInfoWith(pszManuFile, pszTmpFile, pszEnvFile) != 0) {
    UPD_LOG_ONLY(kMod, "UPDATE_AdaptManuInfo file failed: %s.", pszManuFile);
    return -1;
  }
  char szCmd[upd::custom::kCmdSize];
  if (!upd::custom::FormatCmd(szCmd, "loadtools %s ManuInfo", pszTmpFile)) return -1;
  UPD_LOG_ONLY(kMod, "%s", szCmd);
  return UPDATE_RunShell(szCmd);
}

int UPDATE_AdaptManuInfo(const char* pszSrcFile, const char* pszDstFile) {
  return UPDATE_AdaptManuInfoWith(pszSrcFile, pszDstFile, upd::path::kProcEnv);
}

int UPDATE_AdaptManuInfoWith(const char* pszSrcFile, const char* pszDstFile, const char* pszEnvFile) {
  upd::FilePtr pSrc(fopen(pszSrcFile, "r"));
  if (!pSrc) {
    UPD_LOG_ECHO(kMod, "Read MaunInfoFile: %s failed\n", pszSrcFile);
    return -1;
  }
  // Both paths reach shell command lines; anything but plain text is refused.
  char szCmd[upd::custom::kCmdSize];
  upd::FdGuard dst;
  if (upd::custom::IsPlainPath(pszDstFile) && upd::custom::IsPlainPath(pszEnvFile) &&
      upd::custom::FormatCmd(szCmd, "rm -f %s", pszDstFile)) {
    (void)UPDATE_RunShell(szCmd);
    dst.Reset(upd::CreateOwnFile(pszDstFile, kAdaptedMode));
  }
  if (!dst.Valid()) {
    UPD_LOG_ECHO(kMod, "Write MaunInfoFile: %s failed\n", pszDstFile);
    return -1;
  }

  char szPiece[kPieceChars + 1];
  char szEnvLine[kPieceChars + 1];
  size_t ulLen;
  while ((ulLen = ReadPiece(pSrc.get(), szPiece)) > 0) {
    const char* pOut = szPiece;
    const IDENTITY_KEY_S* pstKey = FindIdentityKey(std::string_view(szPiece, ulLen));
    if (pstKey != nullptr) {
      size_t ulEnvLen = ReadEnvLine(pszEnvFile, pstKey->pszName, szEnvLine);
      if (ulEnvLen > 0) {
        pOut = szEnvLine;
        ulLen = ulEnvLen;
      }
    }
    if (upd::WriteAll(dst.Get(), pOut, ulLen) != 0) {
      UPD_LOG_ECHO(kMod, "Write MaunInfoFile: %s failed\n", pszDstFile);
      return -1;
    }
  }
  // A read error must not pass for the end of the file, nor a failed close
  // for a complete adapted file.
  if (ferror(pSrc.get()) != 0) {
    UPD_LOG_ECHO(kMod, "Read MaunInfoFile: %s failed\n", pszSrcFile);
    return -1;
  }
  if (dst.Close() != 0) {
    UPD_LOG_ECHO(kMod, "Write MaunInfoFile: %s failed\n", pszDstFile);
    return -1;
  }
  return 0;
}
