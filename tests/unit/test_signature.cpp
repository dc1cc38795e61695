// SPDX-License-Identifier: Apache-2.0
// Signed packages: the block parser, the checksum patch, and the verdicts of
// the verification under each mode, with keys made here by libcrypto.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "platform/guards.h"
#include "platform/text.h"
#include "test_support.h"

namespace {

using namespace upd;

// One signing identity for these tests: the private key, the raw public half that the verifier is
// given, and the id that ties a signature entry to that key. Copying the struct copies only the
// pKey pointer and there is no destructor, so the key must be freed exactly once by whoever keeps
// the struct; here that is TearDown.
struct KEY_S {
  EVP_PKEY* pKey = nullptr;
  SIG_PUBKEY_S stPub{};
  unsigned char aucId[kSigKeyIdSize] = {};
};

// Derives the raw key and the id from the same generated pair, so an entry signed with pKey can be
// found through aucId and checked with stPub. EXPECT is used because ASSERT cannot return from a
// function that has a value to return; a failure is recorded and the struct is still handed back.
KEY_S MakeKey() {
  KEY_S st;
  st.pKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  // Goes in as the capacity of aucRaw and comes back as the number of bytes written, so it must be
  // set before the call.
  size_t ulLen = sizeof(st.stPub.aucRaw);
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(st.pKey, st.stPub.aucRaw, &ulLen), 1);
  EXPECT_EQ(SigKeyId(st.stPub.aucRaw, st.aucId), 0);
  return st;
}

// A package body: head text with the crcSum of its payload, a table count, a payload.
std::string Body(size_t ulPayload, unsigned uSeed) {
  // Zero filling matters: the head text is copied in without a terminator, and the untouched zero
  // bytes behind it end the string.
  std::string str(kHeadAreaSize + ulPayload, '\0');
  // The pattern wraps at 256 and shifts with uSeed, so bodies of equal size but different seeds
  // have different payloads and checksums.
  for (size_t i = kHeadAreaSize; i < str.size(); ++i) str[i] = static_cast<char>(i * 7 + uSeed);
  const uint32_t ulCrc = Crc32MpegUpdate(str.data() + kHeadAreaSize, ulPayload, 0xFFFFFFFFu);
  const std::string strHead = "INNER$$PUB$" + std::to_string(ulCrc);
  memcpy(str.data(), strHead.data(), strHead.size());
  WriteLe32(reinterpret_cast<unsigned char*>(str.data()) + kCountOffset, 1);
  return str;
}

// Uses the byte-wise routine while Body, Signed and the patch test build with Crc32MpegUpdate, so
// a match also checks the two implementations against each other. The head area is skipped, hence
// changes to the head text do not alter this value.
uint32_t CrcFrom4096(const std::string& str) {
  return Crc32MpegByteWise(str.data() + kHeadAreaSize, str.size() - kHeadAreaSize, 0xFFFFFFFFu);
}

// Signs the body with the keys as the packaging tool does.
std::string Signed(const std::string& strBody, const std::vector<const KEY_S*>& vKeys) {
  // The digest covers the whole body, head included, unlike the checksum. This is why a changed
  // head text can pass the checksum and still fail the signature.
  unsigned char aucDigest[kSigDigestSize];
  unsigned int uiLen = 0;
  EXPECT_EQ(EVP_Digest(strBody.data(), strBody.size(), aucDigest, &uiLen, EVP_sha512(), nullptr), 1);
  unsigned char aucMsg[kSigMessageSize];
  SigMessage(aucDigest, aucMsg);
  // Each key takes one element, so vKeys may hold at most kSigMaxEntries keys. Their order in the
  // vector is the order of the entries in the block.
  SIG_ENTRY_S astEntries[kSigMaxEntries] = {};
  for (size_t i = 0; i < vKeys.size(); ++i) {
    memcpy(astEntries[i].aucKeyId, vKeys[i]->aucId, kSigKeyIdSize);
    EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
    size_t ulSig = kSigSignatureSize;
    // The digest argument stays null because Ed25519 does its own hashing; it also supports only
    // the one-shot EVP_DigestSign, not separate update and final calls.
    EXPECT_EQ(EVP_DigestSignInit(pCtx, nullptr, nullptr, nullptr, vKeys[i]->pKey), 1);
    EXPECT_EQ(EVP_DigestSign(pCtx, astEntries[i].aucSignature, &ulSig, aucMsg, sizeof(aucMsg)), 1);
    EVP_MD_CTX_free(pCtx);
  }
  unsigned char aucBlock[kSigMaxBlockSize];
  const unsigned char aucZero[4] = {};
  // The block is first encoded with a zero patch, since the real patch depends on the checksum of
  // all the bytes before it. The patch is the last four bytes of the block.
  const size_t ulBlock = EncodeSigBlock(astEntries, static_cast<uint32_t>(vKeys.size()), aucZero, aucBlock);
  const uint32_t ulBody = Crc32MpegUpdate(strBody.data() + kHeadAreaSize, strBody.size() - kHeadAreaSize, 0xFFFFFFFFu);
  // The inner call continues the body's checksum over the block without its last four bytes. The
  // solver then picks those four bytes so that the running value returns to ulBody, which keeps
  // the crcSum in the head text true for the signed file. Signing does not cover the block, so
  // patching after signing leaves the signatures valid.
  SolveSigPatch(Crc32MpegUpdate(aucBlock, ulBlock - 4, ulBody), ulBody, aucBlock + ulBlock - 4);
  return strBody + std::string(reinterpret_cast<const char*>(aucBlock), ulBlock);
}

// Gives each test three fresh keys. Keys a and b play the built-in ones and c is a stranger, so a
// package signed by c alone exercises the unknown-key path.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_a = MakeKey();
    m_b = MakeKey();
    m_c = MakeKey();
  }
  void TearDown() override {
    for (KEY_S* p : {&m_a, &m_b, &m_c}) EVP_PKEY_free(p->pKey);
  }
  // The verdict on `strFile` under the mode with keys a and b built in.
  SIG_VERDICT_S Verify(const std::string& strFile, SigMode eMode, bool bWantCrc = true) {
    // The same path is rewritten on each call, so a verdict depends only on the bytes just passed
    // in.
    const std::string strPath = m_dir.file("Program.bin");
    test::WriteFile(strPath, strFile);
    FdGuard fd(open(strPath.c_str(), O_RDONLY));
    // The array order defines the iKeyIndex the tests expect: 0 for a and 1 for b.
    const SIG_PUBKEY_S astKeys[] = {m_a.stPub, m_b.stPub};
    SIG_VERDICT_S st;
    VerifyPackageFd(fd.Get(), eMode, astKeys, 2, bWantCrc, &st);
    return st;
  }
  test::TempDir m_dir;
  KEY_S m_a, m_b, m_c;
};

TEST(SigBlock, PatchKeepsThePackageChecksumOverTheWholeFile) {
  // Bodies of several sizes (the patch lands at every alignment) and 1 to 4 entries.
  for (size_t ulPayload : {0u, 1u, 3u, 1000u, 300000u}) {
    for (uint32_t n = 1; n <= kSigMaxEntries; ++n) {
      const std::string strBody = Body(ulPayload, n);
      SIG_ENTRY_S astEntries[kSigMaxEntries];
      // Arbitrary bytes are enough here, because the patch works on the checksum alone and no
      // signature is verified.
      for (size_t i = 0; i < sizeof(astEntries); ++i)
        reinterpret_cast<unsigned char*>(astEntries)[i] = static_cast<unsigned char>(i * 13 + n);
      unsigned char aucBlock[kSigMaxBlockSize];
      const unsigned char aucZero[4] = {};
      const size_t ulBlock = EncodeSigBlock(astEntries, n, aucZero, aucBlock);
      // 72 bytes per entry plus a 16-byte trailer: 88 bytes for one entry, 304 for four.
      ASSERT_EQ(ulBlock, n * 72 + 16);
      const uint32_t ulTarget = CrcFrom4096(strBody);
      SolveSigPatch(Crc32MpegUpdate(aucBlock, ulBlock - 4, ulTarget), ulTarget, aucBlock + ulBlock - 4);
      const std::string strFile = strBody + std::string(reinterpret_cast<char*>(aucBlock), ulBlock);
      EXPECT_EQ(CrcFrom4096(strFile), ulTarget) << ulPayload << " " << n;
    }
  }
}

TEST(SigBlock, ParserCases) {
  const std::string strBody = Body(100, 1);
  SIG_ENTRY_S astEntries[2] = {};
  // Marks the second entry so that the check after parsing shows that entries keep their position.
  astEntries[1].aucKeyId[0] = 0xab;
  unsigned char aucBlock[kSigMaxBlockSize];
  const unsigned char aucPatch[4] = {1, 2, 3, 4};
  const size_t ulBlock = EncodeSigBlock(astEntries, 2, aucPatch, aucBlock);
  const std::string strSigned = strBody + std::string(reinterpret_cast<char*>(aucBlock), ulBlock);
  // Overwrites the entry count, which sits eight bytes before the end, just ahead of the four
  // patch bytes. It edits a copy, so strSigned stays intact for the other cases.
  auto withCount = [&](uint32_t n) {
    std::string s = strSigned;
    WriteLe32(reinterpret_cast<unsigned char*>(s.data()) + s.size() - 8, n);
    return s;
  };
  struct CASE_S {
    const char* pszName;
    std::string strFile;
    SigParse eWant;
    const char* pszWhy;
  };
  // With two entries the block is 72 * 2 + 16 = 160 bytes, so its trailer starts at offset 144.
  // The trailer alone still claims two entries, which 16 bytes cannot hold. In the n = 4 case the
  // count claims a 304-byte block in a file cut to its final few hundred bytes, leaving too little
  // for a body.
  const CASE_S astCases[] = {
      {"unsigned", strBody, SigParse::kNone, "package has no signature block"},
      {"empty file", "", SigParse::kNone, "package has no signature block"},
      {"signed", strSigned, SigParse::kSigned, ""},
      {"n = 0", withCount(0), SigParse::kMalformed, "0 entries"},
      {"n = 5", withCount(5), SigParse::kMalformed, "5 entries"},
      {"n = 4 but two entries and a short body", withCount(4).substr(4000), SigParse::kMalformed, "too short"},
      {"cut by one byte", strSigned.substr(0, strSigned.size() - 1), SigParse::kMalformed, "truncated"},
      {"only a trailer", std::string(reinterpret_cast<char*>(aucBlock) + 144, 16), SigParse::kMalformed, "too short"},
  };
  for (const CASE_S& c : astCases) {
    // The parser sees at most the last kSigMaxBlockSize bytes and gets the full file size
    // separately, which it needs to work out where the body ends.
    const size_t ulTail = c.strFile.size() < kSigMaxBlockSize ? c.strFile.size() : kSigMaxBlockSize;
    SIG_BLOCK_S st;
    std::string strWhy;
    const auto* puc = reinterpret_cast<const unsigned char*>(c.strFile.data()) + c.strFile.size() - ulTail;
    EXPECT_EQ(ParseSigBlock(puc, ulTail, c.strFile.size(), &st, &strWhy), c.eWant) << c.pszName;
    EXPECT_NE(strWhy.find(c.pszWhy), std::string::npos) << c.pszName << ": " << strWhy;
    if (c.eWant == SigParse::kSigned) {
      EXPECT_EQ(st.ulCount, 2u);
      EXPECT_EQ(st.ullBodySize, strBody.size());
      EXPECT_EQ(st.astEntry[1].aucKeyId[0], 0xab);
      EXPECT_EQ(memcmp(st.aucPatch, aucPatch, 4), 0);
    }
  }
}

TEST_F(SignatureTest, VerdictsUnderEachMode) {
  const std::string strBody = Body(400000, 3);  // more than one read chunk
  const std::string strA = Signed(strBody, {&m_a});
  std::string strTampered = strA;
  strTampered[5] ^= 0x20;  // head text: outside the package checksum
  struct CASE_S {
    const char* pszName;
    std::string strFile;
    SigMode eMode;
    bool bAccept;
    std::string strWhy;
    int iKey;  // the key (a 0, b 1) whose signature verified, -1 for none
  };
  const CASE_S astCases[] = {
      {"off ignores everything", strTampered, SigMode::kOff, true, "", -1},
      {"required, key a", strA, SigMode::kRequired, true, "", 0},
      {"required, key b after unknown c", Signed(strBody, {&m_c, &m_b}), SigMode::kRequired, true, "", 1},
      {"required, unsigned", strBody, SigMode::kRequired, false, "package has no signature block", -1},
      {"required, tampered head", strTampered, SigMode::kRequired, false, "signature does not match", -1},
      {"required, only c", Signed(strBody, {&m_c}), SigMode::kRequired, false,
       "signed only by unknown key ids: " + SigKeyIdHex(m_c.aucId), -1},
      {"accept-unsigned, unsigned", strBody, SigMode::kAcceptUnsigned, true, "", -1},
      {"accept-unsigned, tampered", strTampered, SigMode::kAcceptUnsigned, false, "signature does not match", -1},
  };
  // A block with an unknown key is not refused outright: with entries c and b, c is passed over
  // and b gives index 1. Accepting unsigned packages excuses a missing block only; a block that
  // fails to verify is still refused.
  for (const CASE_S& c : astCases) {
    const SIG_VERDICT_S st = Verify(c.strFile, c.eMode);
    EXPECT_EQ(st.bAccepted, c.bAccept) << c.pszName << ": " << st.strWhy;
    EXPECT_NE(st.strWhy.find(c.strWhy), std::string::npos) << c.pszName << ": " << st.strWhy;
    EXPECT_EQ(st.iKeyIndex, c.iKey) << c.pszName;
  }
}

// A package that shrinks while its digest is computed: the pass ends before
// the signed size the block stated (taken from the file's size before the
// pass). That is a read error, so the refusal says "package cannot be read"
// with the read's reason, never that the signature does not match.
TEST_F(SignatureTest, PackageThatShrinksWhileHashedIsAReadError) {
  const std::string strBody = Body(300000, 5);  // more than one read chunk
  const std::string strPath = m_dir.file("Program.bin");
  struct CASE_S {
    const char* pszName;
    size_t ulFileSize;  // what the file holds when the pass reads it
    int iRet;
  };
  const CASE_S astCases[] = {
      {"whole", strBody.size(), 0},
      {"one byte short", strBody.size() - 1, -1},
      {"cut inside the first chunk", 5000, -1},
      {"empty", 0, -1},
  };
  for (const CASE_S& c : astCases) {
    test::WriteFile(strPath, strBody.substr(0, c.ulFileSize));
    FdGuard fd(open(strPath.c_str(), O_RDONLY));
    unsigned char aucDigest[kSigDigestSize];
    uint32_t ulCrc = 0;
    // Cleared so that an EIO seen afterwards must come from this call and not from an earlier one.
    errno = 0;
    const int iRet = SigDigestFile(fd.Get(), strBody.size(), aucDigest, &ulCrc);
    // Saved at once, because the assertions and their output may change errno. It is checked only
    // for failing cases, since success gives it no meaning.
    const int iErr = errno;
    EXPECT_EQ(iRet, c.iRet) << c.pszName;
    if (c.iRet != 0) {
      EXPECT_EQ(iErr, EIO) << c.pszName;
    }
  }
}

TEST_F(SignatureTest, ChecksumComesFromTheSamePass) {
  const std::string strA = Signed(Body(700000, 4), {&m_a, &m_b});
  SIG_VERDICT_S st = Verify(strA, SigMode::kRequired);
  ASSERT_TRUE(st.bAccepted) << st.strWhy;
  ASSERT_TRUE(st.bCrcDone);
  // The expected value runs over body and block together, so this fails if the digest pass stops
  // its checksum at the end of the signed body.
  EXPECT_EQ(st.ulCrc, CrcFrom4096(strA));
  // Declining the checksum must clear bCrcDone without affecting acceptance; ulCrc is not looked
  // at in that case.
  st = Verify(strA, SigMode::kRequired, false);
  EXPECT_TRUE(st.bAccepted && !st.bCrcDone);
}

}  // namespace
