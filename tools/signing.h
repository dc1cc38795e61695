// SPDX-License-Identifier: Apache-2.0
// The packaging tool's signing commands: sign, verify, message, attach, and
// the signature part of inspect. The block format and the verification are
// the device's own code (src/package/sigblock.h, signature.h).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "package/sigblock.h"

// One signature made elsewhere (an HSM, a signing service): the signer's
// public key file and the 64-byte signature file.
struct PKG_SIGNATURE_S {
  std::string strPubPath;
  std::string strSigPath;
};

// Writes OUT: the unsigned package of IN (an existing block dropped) signed
// by each private key file. 0, or -1 with a message in *pstrErr.
[[nodiscard]] int PKG_Sign(const char* pszIn, const char* pszOut, const std::vector<std::string>& vstrKeys,
                           std::string* pstrErr);

// Writes OUT: the unsigned package of IN with a block of the given
// signatures. 0, or -1 with a message.
[[nodiscard]] int PKG_Attach(const char* pszIn, const char* pszOut, const std::vector<PKG_SIGNATURE_S>& vstSigs,
                             std::string* pstrErr);

// Writes the 72-byte message to sign for IN (its unsigned package) to OUT
// ("-": standard output). 0, or -1 with a message.
[[nodiscard]] int PKG_Message(const char* pszIn, const char* pszOut, std::string* pstrErr);

// Verifies IN with the public key files as a device built with them and
// "required" would: 0 verified (naming the key id that matched and its file),
// 1 refused (the reason printed), 2 bad input (no output on pOut). With
// bJson the verdict is one JSON object instead of a line.
[[nodiscard]] int PKG_Verify(const char* pszIn, const std::vector<std::string>& vstrPubs, bool bJson, FILE* pOut);

// What the end of a package holds, as inspect reports it.
struct PKG_SIG_INFO_S {
  enum State { kUnreadable, kNone, kMalformed, kSigned } eState = kUnreadable;
  std::string strWhy;  // kMalformed: the parser's reason
  upd::SIG_BLOCK_S stBlock;
};

// Reads the signature block of the open package. Part of inspect.
void PKG_ReadSignature(int fd, PKG_SIG_INFO_S* pstInfo);

// The block as inspect's text lines, and as a JSON object.
void PKG_PrintSignature(const PKG_SIG_INFO_S& stInfo, FILE* pOut);
[[nodiscard]] std::string PKG_SignatureJson(const PKG_SIG_INFO_S& stInfo);
