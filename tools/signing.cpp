// SPDX-License-Identifier: Apache-2.0
// Signing, attaching, the message to sign and verification of packages.
#include "signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "json.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/version.h"
#include "platform/guards.h"
#include "platform/text.h"

namespace {

using namespace upd;

// Releasing through EVP_PKEY_free lets each early return in the functions below drop its key
// without cleanup code of its own.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Reads errno at the moment of the call, so it has to run before any other call that may change
// errno, such as a cleanup unlink.
std::string SysErr(const std::string& strWhat) { return strWhat + ": " + strerror(errno); }

// A PEM key file (private or public) as an Ed25519 key.
Pkey ReadPem(const std::string& strPath, bool bPrivate, std::string* pstrErr) {
  FILE* pFile = fopen(strPath.c_str(), "r");
  if (pFile == nullptr) {
    *pstrErr = SysErr("cannot open " + strPath);
    return Pkey();
  }
  // With no callback and no user data, OpenSSL falls back to its own passphrase prompt when the
  // private key is encrypted, so a run may stop and wait at the terminal.
  Pkey pKey(bPrivate ? PEM_read_PrivateKey(pFile, nullptr, nullptr, nullptr)
                     : PEM_read_PUBKEY(pFile, nullptr, nullptr, nullptr));
  fclose(pFile);
  // The null test comes first because the id query needs a key. A well-formed PEM file of another
  // type, such as RSA, parses fine and is turned away here; the smart pointer frees it.
  if (pKey == nullptr || EVP_PKEY_get_id(pKey.get()) != EVP_PKEY_ED25519) {
    *pstrErr = strPath + " is not a PEM file with an Ed25519 " + (bPrivate ? "private" : "public") + " key";
    return Pkey();
  }
  return pKey;
}

int RawPublic(const EVP_PKEY* pKey, SIG_PUBKEY_S* pstPub) {
  // ulLen goes in as the room in aucRaw and comes back as the number of bytes written. Both must
  // agree, so a key of another length is an error and never a partly filled buffer.
  size_t ulLen = sizeof(pstPub->aucRaw);
  return EVP_PKEY_get_raw_public_key(pKey, pstPub->aucRaw, &ulLen) == 1 && ulLen == sizeof(pstPub->aucRaw) ? 0 : -1;
}

// The unsigned package inside a file: its size (the whole file when it has
// no block) after checking that it reads as a package.
struct UNSIGNED_S {
  // Stays open after OpenUnsigned, so the checks, the digest and the final copy all read the same
  // open file, even if its path is replaced meanwhile.
  FdGuard fd;
  uint64_t ullBody = 0;
  uint32_t ulCrcSum = 0;  // the head text's crcSum
};

// Package checksum of the body alone (offset 4096 to ullBody): 0 or -1.
int BodyCrc(int fd, uint64_t ullBody, uint32_t* pulCrc) {
  AlignedBuffer pucBuf = AllocPageAligned(kCopyChunk);
  if (pucBuf == nullptr) return -1;
  // The register starts at all ones and is handed back with no final inversion, so a later
  // Crc32MpegUpdate can carry on from it, as CrcOfBody does. A body of exactly kHeadAreaSize bytes
  // skips the loop and yields 0xFFFFFFFF.
  uint32_t ulCrc = 0xFFFFFFFFu;
  for (uint64_t ullAt = kHeadAreaSize; ullAt < ullBody;) {
    const size_t ulWant = ullBody - ullAt < kCopyChunk ? static_cast<size_t>(ullBody - ullAt) : kCopyChunk;
    const ssize_t lRead = pread(fd, pucBuf.get(), ulWant, static_cast<off_t>(ullAt));
    // A short read is fine, as the loop advances by what arrived. Zero means the file ended before
    // ullBody and must count as failure, or the loop would never finish.
    if (lRead <= 0) return -1;
    ulCrc = Crc32MpegUpdate(pucBuf.get(), static_cast<size_t>(lRead), ulCrc);
    ullAt += static_cast<uint64_t>(lRead);
  }
  *pulCrc = ulCrc;
  return 0;
}

// Fills *pst in a fixed order: the tail decides where the body ends, then the head area and table
// count are read, then the checksum is compared. Digest and WriteSigned depend on all three
// fields, so they may run only after this returned 0.
int OpenUnsigned(const char* pszIn, UNSIGNED_S* pst, std::string* pstrErr) {
  pst->fd.Reset(open(pszIn, O_RDONLY | O_CLOEXEC));
  struct stat stInfo {};
  if (!pst->fd.Valid() || fstat(pst->fd.Get(), &stInfo) != 0)
    return *pstrErr = SysErr(std::string("cannot read ") + pszIn), -1;
  const uint64_t ullSize = static_cast<uint64_t>(stInfo.st_size);
  unsigned char aucTail[kSigMaxBlockSize];
  // A file shorter than the largest block is read whole, which also keeps the unsigned subtraction
  // for the offset from wrapping: 10 bytes give ulTail 10 and offset 0.
  const size_t ulTail = ullSize < sizeof(aucTail) ? static_cast<size_t>(ullSize) : sizeof(aucTail);
  if (pread(pst->fd.Get(), aucTail, ulTail, static_cast<off_t>(ullSize - ulTail)) != static_cast<ssize_t>(ulTail)) {
    return *pstrErr = SysErr(std::string("cannot read ") + pszIn), -1;
  }
  SIG_BLOCK_S stBlock;
  std::string strWhy;
  switch (ParseSigBlock(aucTail, ulTail, ullSize, &stBlock, &strWhy)) {
    case SigParse::kSigned:
      // The body ends where the existing block begins, so signing a signed package again replaces
      // its signatures and does not stack a second block on top.
      pst->ullBody = stBlock.ullBodySize;
      break;
    case SigParse::kNone:
      pst->ullBody = ullSize;
      break;
    case SigParse::kMalformed:
      return *pstrErr = std::string(pszIn) + ": " + strWhy, -1;
  }
  // A valid package: a head area, a table, and a checksum that holds.
  // (The table reader itself would echo on standard output, which may carry
  // the message to sign.)
  char szHead[kHeadInfoSize + 1] = {};
  unsigned char aucCount[4] = {};
  // The size test uses the body and not the file, so bytes of a signature block can't make up for
  // a missing head area. The count is decoded last, once its four bytes are known to have been
  // read. szHead has one spare zero byte, so the text stays terminated even when it fills the
  // area.
  if (pst->ullBody < kHeadAreaSize || pread(pst->fd.Get(), szHead, kHeadInfoSize, 0) != kHeadInfoSize ||
      pread(pst->fd.Get(), aucCount, 4, kCountOffset) != 4 || ReadLe32(aucCount) == 0) {
    return *pstrErr = std::string(pszIn) + " is not a valid package (no head area or sub-image table)", -1;
  }
  PACKAGE_HEAD_INFO_S stInfoHead;
  upd::SplitHeadInfo(szHead, &stInfoHead);
  pst->ulCrcSum = stInfoHead.iFields == 4 ? stInfoHead.ulCrcSum : 0;
  uint32_t ulCrc = 0;
  // This equality is what later lets CrcOfBody start from ulCrcSum without reading the body a
  // second time.
  if (BodyCrc(pst->fd.Get(), pst->ullBody, &ulCrc) != 0 || ulCrc != pst->ulCrcSum) {
    return *pstrErr = std::string(pszIn) + " is not a valid package (its checksum does not match its head text)", -1;
  }
  return 0;
}

// PKG_Sign and PKG_Message both build their message here, so a signature made elsewhere over the
// written message covers the same bytes that SignOne signs.
int Digest(const UNSIGNED_S& st, unsigned char aucMessage[kSigMessageSize], uint32_t* pulCrc, std::string* pstrErr) {
  unsigned char aucDigest[kSigDigestSize];
  if (SigDigestFile(st.fd.Get(), st.ullBody, aucDigest, pulCrc) != 0)
    return *pstrErr = SysErr("cannot read the package"), -1;
  SigMessage(aucDigest, aucMessage);
  return 0;
}

// CRC register after `ulLen` bytes appended to the package checksum of the body.
uint32_t CrcOfBody(const UNSIGNED_S& st, const unsigned char* pucMore, size_t ulLen) {
  // The body's checksum is its crcSum: OpenUnsigned checked that.
  return Crc32MpegUpdate(pucMore, ulLen, st.ulCrcSum);
}

// Copies the body and appends the block, written beside OUT and renamed.
int WriteSigned(const char* pszOut, const UNSIGNED_S& st, const SIG_ENTRY_S* pstEntries, uint32_t ulCount,
                std::string* pstrErr) {
  unsigned char aucBlock[kSigMaxBlockSize];
  const unsigned char aucZero[4] = {};
  // The block is first encoded with a zero patch in its last four bytes. These are left out of the
  // checksum on the next line and then overwritten, so the placeholder's value has no effect on
  // the result.
  size_t ulBlock = EncodeSigBlock(pstEntries, ulCount, aucZero, aucBlock);
  const uint32_t ulReg = CrcOfBody(st, aucBlock, ulBlock - 4);
  // Picks the four bytes that bring the register from ulReg back to the body's own checksum. The
  // signed file thus keeps the crcSum already in its head text, and the head needs no edit. The
  // patch depends on the bytes before it, so it must be solved after the entries are final.
  SolveSigPatch(ulReg, st.ulCrcSum, aucBlock + ulBlock - 4);
  // For an output named out.pkg this is out.pkg.tmp in the same directory, which keeps the rename
  // within one file system. A leftover file of that name is truncated.
  const std::string strTmp = std::string(pszOut) + ".tmp";
  FdGuard fdOut(open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fdOut.Valid()) return *pstrErr = SysErr("cannot write " + strTmp), -1;
  AlignedBuffer pucBuf = AllocPageAligned(kCopyChunk);
  uint64_t ullAt = 0;
  // A failed allocation is carried in iRet and not returned at once, so that the temporary file is
  // still removed at the end.
  int iRet = pucBuf == nullptr ? -1 : 0;
  while (iRet == 0 && ullAt < st.ullBody) {
    const size_t ulWant = st.ullBody - ullAt < kCopyChunk ? static_cast<size_t>(st.ullBody - ullAt) : kCopyChunk;
    const ssize_t lRead = pread(st.fd.Get(), pucBuf.get(), ulWant, static_cast<off_t>(ullAt));
    if (lRead <= 0 || WriteAll(fdOut.Get(), pucBuf.get(), static_cast<size_t>(lRead)) != 0) iRet = -1;
    // A failed read gives -1, which would wrap to a huge value if cast and added, so only positive
    // counts move the position.
    ullAt += lRead > 0 ? static_cast<uint64_t>(lRead) : 0;
  }
  if (iRet == 0) iRet = WriteAll(fdOut.Get(), aucBlock, ulBlock);
  // Closed by hand before the rename because close can still report a write error, which the
  // guard's destructor could not pass on. Until the rename succeeds, the old output stays as it
  // was.
  if (iRet == 0) iRet = fdOut.Close();
  if (iRet == 0 && rename(strTmp.c_str(), pszOut) != 0) iRet = -1;
  if (iRet != 0) {
    *pstrErr = SysErr(std::string("cannot write ") + pszOut);
    // The error text was built before this call, since unlink may overwrite errno.
    unlink(strTmp.c_str());
  }
  return iRet;
}

int SignOne(const std::string& strKey, const unsigned char aucMessage[kSigMessageSize], SIG_ENTRY_S* pstEntry,
            std::string* pstrErr) {
  // The key id is derived from the public half of the private key, so signing needs no separate
  // public key file. On failure *pstEntry may be partly filled and must not be used.
  Pkey pKey = ReadPem(strKey, true, pstrErr);
  SIG_PUBKEY_S stPub;
  if (pKey == nullptr) return -1;
  if (RawPublic(pKey.get(), &stPub) != 0 || SigKeyId(stPub.aucRaw, pstEntry->aucKeyId) != 0) {
    return *pstrErr = "cannot take the public key of " + strKey, -1;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> pCtx(EVP_MD_CTX_new());
  size_t ulSig = kSigSignatureSize;
  // Ed25519 does its own hashing, so the digest argument has to be null, and OpenSSL supports it
  // only through the one-shot EVP_DigestSign, not through update and final calls. ulSig is the
  // buffer size going in and the signature length coming out.
  if (pCtx == nullptr || EVP_DigestSignInit(pCtx.get(), nullptr, nullptr, nullptr, pKey.get()) != 1 ||
      EVP_DigestSign(pCtx.get(), pstEntry->aucSignature, &ulSig, aucMessage, kSigMessageSize) != 1 ||
      ulSig != kSigSignatureSize) {
    return *pstrErr = "signing with " + strKey + " failed", -1;
  }
  return 0;
}

int ReadPublicKeys(const std::vector<std::string>& vstrPubs, std::vector<SIG_PUBKEY_S>* pvstKeys,
                   std::string* pstrErr) {
  // Keys are appended in the order of the paths. With a vector that starts empty, key i belongs to
  // path i, and PrintVerdict relies on that to name the matching file. After a failure the keys
  // read so far remain in the vector.
  for (const std::string& strPub : vstrPubs) {
    Pkey pKey = ReadPem(strPub, false, pstrErr);
    SIG_PUBKEY_S stPub;
    if (pKey == nullptr || RawPublic(pKey.get(), &stPub) != 0) {
      // When the key is null, ReadPem has already stored a more exact reason, which must not be
      // overwritten.
      if (pKey != nullptr) *pstrErr = "cannot read the key of " + strPub;
      return -1;
    }
    pvstKeys->push_back(stPub);
  }
  return 0;
}

// The callers run this before they index astEntries, which holds kSigMaxEntries elements. It also
// stops an empty list from producing a block with no signatures.
int CheckCount(size_t ulCount, std::string* pstrErr) {
  if (ulCount >= 1 && ulCount <= kSigMaxEntries) return 0;
  *pstrErr = "a package carries 1 to 4 signatures (" + std::to_string(ulCount) + " given)";
  return -1;
}

}  // namespace

int PKG_Sign(const char* pszIn, const char* pszOut, const std::vector<std::string>& vstrKeys, std::string* pstrErr) {
  if (CheckCount(vstrKeys.size(), pstrErr) != 0) return -1;
  UNSIGNED_S st;
  unsigned char aucMessage[kSigMessageSize];
  // The message is taken once and signed by every key, so the signatures don't depend on each
  // other or on the order of the keys.
  if (OpenUnsigned(pszIn, &st, pstrErr) != 0 || Digest(st, aucMessage, nullptr, pstrErr) != 0) return -1;
  SIG_ENTRY_S astEntries[kSigMaxEntries] = {};
  for (size_t i = 0; i < vstrKeys.size(); ++i) {
    // All signatures are made before WriteSigned creates anything, so a bad key file leaves the
    // output path untouched.
    if (SignOne(vstrKeys[i], aucMessage, &astEntries[i], pstrErr) != 0) return -1;
  }
  return WriteSigned(pszOut, st, astEntries, static_cast<uint32_t>(vstrKeys.size()), pstrErr);
}

int PKG_Attach(const char* pszIn, const char* pszOut, const std::vector<PKG_SIGNATURE_S>& vstSigs,
               std::string* pstrErr) {
  if (CheckCount(vstSigs.size(), pstrErr) != 0) return -1;
  UNSIGNED_S st;
  if (OpenUnsigned(pszIn, &st, pstrErr) != 0) return -1;
  SIG_ENTRY_S astEntries[kSigMaxEntries] = {};
  for (size_t i = 0; i < vstSigs.size(); ++i) {
    std::vector<SIG_PUBKEY_S> vstKey;
    // One path goes in, so success means exactly one key came out and vstKey[0] exists.
    if (ReadPublicKeys({vstSigs[i].strPubPath}, &vstKey, pstrErr) != 0) return -1;
    if (SigKeyId(vstKey[0].aucRaw, astEntries[i].aucKeyId) != 0) return *pstrErr = "key id failed", -1;
    FILE* pFile = fopen(vstSigs[i].strSigPath.c_str(), "rb");
    if (pFile == nullptr) return *pstrErr = SysErr("cannot open " + vstSigs[i].strSigPath), -1;
    // The extra byte exposes files that are too long: a 65-byte file reads as 65 and is refused,
    // while a 64-byte buffer would accept its first 64 bytes.
    unsigned char aucSig[kSigSignatureSize + 1];
    const size_t ulGot = fread(aucSig, 1, sizeof(aucSig), pFile);
    fclose(pFile);
    if (ulGot != kSigSignatureSize) {
      return *pstrErr = vstSigs[i].strSigPath + " is not a 64-byte Ed25519 signature", -1;
    }
    memcpy(astEntries[i].aucSignature, aucSig, kSigSignatureSize);
  }
  return WriteSigned(pszOut, st, astEntries, static_cast<uint32_t>(vstSigs.size()), pstrErr);
}

int PKG_Message(const char* pszIn, const char* pszOut, std::string* pstrErr) {
  UNSIGNED_S st;
  unsigned char aucMessage[kSigMessageSize];
  if (OpenUnsigned(pszIn, &st, pstrErr) != 0 || Digest(st, aucMessage, nullptr, pstrErr) != 0) return -1;
  // The message is raw binary, so nothing else may be printed on standard output in this mode.
  const bool bStdout = strcmp(pszOut, "-") == 0;
  FILE* pFile = bStdout ? stdout : fopen(pszOut, "wb");
  if (pFile == nullptr) return *pstrErr = SysErr(std::string("cannot write ") + pszOut), -1;
  const bool bOk = fwrite(aucMessage, 1, sizeof(aucMessage), pFile) == sizeof(aucMessage);
  // The close or flush stands first in the condition so that it runs even after a failed write;
  // with the operands swapped, the file would stay open. Standard output is only flushed, because
  // it belongs to the whole process. Buffered data may fail only at this point, so both results
  // count.
  if ((bStdout ? fflush(pFile) : fclose(pFile)) != 0 || !bOk) {
    return *pstrErr = SysErr(std::string("cannot write ") + pszOut), -1;
  }
  return 0;
}

namespace {

// The verdict of verify as one line, or as a JSON object.
void PrintVerdict(const char* pszIn, const std::vector<std::string>& vstrPubs, const std::vector<SIG_PUBKEY_S>& vstKeys,
                  const SIG_VERDICT_S& stVerdict, bool bJson, FILE* pOut) {
  // Guards the lookups below: iKeyIndex is used as an index only for an accepted package and when
  // it isn't negative.
  const bool bKnown = stVerdict.bAccepted && stVerdict.iKeyIndex >= 0;
  unsigned char aucId[kSigKeyIdSize] = {};
  const bool bId = bKnown && SigKeyId(vstKeys[static_cast<size_t>(stVerdict.iKeyIndex)].aucRaw, aucId) == 0;
  const std::string strId = bId ? SigKeyIdHex(aucId) : "";
  const std::string strKeyFile = bKnown ? vstrPubs[static_cast<size_t>(stVerdict.iKeyIndex)] : "";
  if (!bJson) {
    if (!stVerdict.bAccepted) {
      fprintf(pOut, "%s: %s\n", pszIn, stVerdict.strWhy.c_str());
    } else {
      fprintf(pOut, "%s: signature verified by key id %s (%s)\n", pszIn, strId.c_str(), strKeyFile.c_str());
    }
    return;
  }
  std::string strKeys = "[";
  for (size_t i = 0; i < vstKeys.size(); ++i) {
    unsigned char aucKey[kSigKeyIdSize] = {};
    const std::string strKeyId = SigKeyId(vstKeys[i].aucRaw, aucKey) == 0 ? SigKeyIdHex(aucKey) : "";
    // The separator goes before each element but the first, so two keys give "[a, b]" and no
    // trailing comma.
    strKeys += (i == 0 ? "" : ", ") + pkg::JsonObject().AddText("file", vstrPubs[i]).AddText("key_id", strKeyId).Done();
  }
  pkg::JsonObject stObj;
  // AddText takes plain text, while Add takes a value that is already JSON. That is why the nulls
  // below go through Add, and why text passed to it is quoted first.
  stObj.AddText("file", pszIn)
      .Add("verified", pkg::JsonBool(stVerdict.bAccepted))
      .Add("signed", pkg::JsonBool(stVerdict.bSigned))
      .Add("key_id", bId ? pkg::JsonQuote(strId) : "null")
      .Add("key_file", bKnown ? pkg::JsonQuote(strKeyFile) : "null")
      .Add("why", stVerdict.bAccepted ? "null" : pkg::JsonQuote(stVerdict.strWhy))
      .Add("keys", strKeys + "]");
  fprintf(pOut, "%s\n", stObj.Done().c_str());
}

}  // namespace

int PKG_Verify(const char* pszIn, const std::vector<std::string>& vstrPubs, bool bJson, FILE* pOut) {
  std::string strErr;
  std::vector<SIG_PUBKEY_S> vstKeys;
  // strErr doubles as the failure flag: while it is empty the work goes on, and any text in it
  // leads to the message and result 2 at the end.
  if (vstrPubs.empty() || vstrPubs.size() > kSigMaxEntries) strErr = "verify takes 1 to 4 --pub keys";
  if (strErr.empty() && ReadPublicKeys(vstrPubs, &vstKeys, &strErr) == 0) {
    FdGuard fd(open(pszIn, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
      strErr = SysErr(std::string("cannot read ") + pszIn);
    } else {
      SIG_VERDICT_S stVerdict;
      // The outcome is taken from stVerdict alone. A refusal is a normal result with its reason
      // printed to pOut, unlike the input errors, which go to stderr.
      VerifyPackageFd(fd.Get(), SigMode::kRequired, vstKeys.data(), vstKeys.size(), false, &stVerdict);
      PrintVerdict(pszIn, vstrPubs, vstKeys, stVerdict, bJson, pOut);
      return stVerdict.bAccepted ? 0 : 1;
    }
  }
  fprintf(stderr, "mkpackage: %s\n", strErr.c_str());
  return 2;
}

void PKG_ReadSignature(int fd, PKG_SIG_INFO_S* pstInfo) {
  *pstInfo = PKG_SIG_INFO_S{};
  struct stat stInfo {};
  unsigned char aucTail[kSigMaxBlockSize];
  // The reset above left the state at kUnreadable, so this return and the one after the failed
  // read need to set nothing. The descriptor remains the caller's, and pread leaves its file
  // position alone.
  if (fstat(fd, &stInfo) != 0) return;
  const uint64_t ullSize = static_cast<uint64_t>(stInfo.st_size);
  const size_t ulTail = ullSize < sizeof(aucTail) ? static_cast<size_t>(ullSize) : sizeof(aucTail);
  if (pread(fd, aucTail, ulTail, static_cast<off_t>(ullSize - ulTail)) != static_cast<ssize_t>(ulTail)) return;
  switch (ParseSigBlock(aucTail, ulTail, ullSize, &pstInfo->stBlock, &pstInfo->strWhy)) {
    case SigParse::kNone:
      pstInfo->eState = PKG_SIG_INFO_S::kNone;
      return;
    case SigParse::kMalformed:
      pstInfo->eState = PKG_SIG_INFO_S::kMalformed;
      return;
    case SigParse::kSigned:
      pstInfo->eState = PKG_SIG_INFO_S::kSigned;
      return;
  }
}

void PKG_PrintSignature(const PKG_SIG_INFO_S& stInfo, FILE* pOut) {
  const SIG_BLOCK_S& stBlock = stInfo.stBlock;
  // Only kSigned leaves the switch by break; the other states return, so the block's fields are
  // printed only after a successful parse. An unreadable file prints nothing at all.
  switch (stInfo.eState) {
    case PKG_SIG_INFO_S::kUnreadable:
      return;
    case PKG_SIG_INFO_S::kNone:
      fprintf(pOut, "signature block: none (unsigned package)\n");
      return;
    case PKG_SIG_INFO_S::kMalformed:
      fprintf(pOut, "signature block: %s\n", stInfo.strWhy.c_str());
      return;
    case PKG_SIG_INFO_S::kSigned:
      break;
  }
  fprintf(pOut, "signature block: %u entries, unsigned package of %llu bytes, patch %02x%02x%02x%02x\n",
          stBlock.ulCount, static_cast<unsigned long long>(stBlock.ullBodySize), stBlock.aucPatch[0],
          stBlock.aucPatch[1], stBlock.aucPatch[2], stBlock.aucPatch[3]);
  for (uint32_t i = 0; i < stBlock.ulCount; ++i) {
    fprintf(pOut, "  entry %u: key id %s\n", i, SigKeyIdHex(stBlock.astEntry[i].aucKeyId).c_str());
  }
}

std::string PKG_SignatureJson(const PKG_SIG_INFO_S& stInfo) {
  // Indexed by the State value, so the order must match the enum: kUnreadable is 0 and kSigned is
  // 3. A new state needs its name at the same position here.
  constexpr const char* kStates[] = {"unreadable", "none", "malformed", "signed"};
  pkg::JsonObject stObj;
  stObj.AddText("state", kStates[stInfo.eState]);
  if (stInfo.eState == PKG_SIG_INFO_S::kMalformed) stObj.AddText("why", stInfo.strWhy);
  // The block's fields have meaning only for a signed package, so the other states end with the
  // state and, if malformed, the reason.
  if (stInfo.eState != PKG_SIG_INFO_S::kSigned) return stObj.Done();
  const SIG_BLOCK_S& stBlock = stInfo.stBlock;
  // Four bytes at two hex digits each, plus the terminator: 0a 1b 2c 3d becomes "0a1b2c3d", which
  // needs 9 characters.
  char szPatch[9];
  snprintf(szPatch, sizeof(szPatch), "%02x%02x%02x%02x", stBlock.aucPatch[0], stBlock.aucPatch[1], stBlock.aucPatch[2],
           stBlock.aucPatch[3]);
  std::string strIds = "[";
  for (uint32_t i = 0; i < stBlock.ulCount; ++i) {
    strIds += (i == 0 ? "" : ", ") + pkg::JsonQuote(SigKeyIdHex(stBlock.astEntry[i].aucKeyId));
  }
  stObj.Add("entries", pkg::JsonNumber(stBlock.ulCount))
      .Add("signed_size", pkg::JsonNumber(stBlock.ullBodySize))
      .AddText("patch", szPatch)
      .Add("key_ids", strIds + "]");
  return stObj.Done();
}
