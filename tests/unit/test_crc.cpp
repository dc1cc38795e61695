// SPDX-License-Identifier: Apache-2.0
// Checksums: check values, the fast paths against the byte-wise definition at
// every length and alignment, the package checksum over files and its check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "package/crc.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

std::vector<unsigned char> RandomBytes(size_t n, unsigned uSeed) {
  std::mt19937 rng(uSeed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

using MpegFn = uint32_t (*)(const void*, size_t, uint32_t);

struct MPEG_PATH_S {
  const char* pszName;
  MpegFn pfn;
};

std::vector<MPEG_PATH_S> MpegPaths() {
  std::vector<MPEG_PATH_S> v = {
      {"dispatch", Crc32MpegUpdate}, {"byte-wise", upd::Crc32MpegByteWise}, {"portable", upd::Crc32MpegPortable}};
  if (upd::Crc32MpegHasClmul()) v.push_back({"clmul", upd::Crc32MpegClmul});
  if (upd::Crc32MpegHasClmulWide()) v.push_back({"clmul-wide", upd::Crc32MpegClmulWide});
  return v;
}

TEST(Crc, CheckValues) {
  const char* psz = "123456789";
  for (const auto& st : MpegPaths()) {
    EXPECT_EQ(st.pfn(psz, 9, 0xFFFFFFFFu), 0x0376E6E7u) << st.pszName;
  }
  EXPECT_EQ(Crc32Update(0, psz, 9), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0, psz, 0), 0u);
  EXPECT_EQ(Crc32MpegUpdate(psz, 0, 0x12345678u), 0x12345678u);
}

// Every length up to several folding blocks at every start offset within 16
// bytes, plus a long block with odd register values: the fast paths must
// equal the byte-wise definition exactly.
TEST(Crc, MpegFastPathsEqualByteWiseAtAnyLengthAndAlignment) {
  const std::vector<unsigned char> v = RandomBytes(4096 + 64, 1);
  const uint32_t aulInit[] = {0xFFFFFFFFu, 0u, 0x89abcdefu};
  for (const auto& st : MpegPaths()) {
    for (size_t off = 0; off < 16; ++off) {
      for (size_t len = 0; len <= 3000; len += (len < 300 ? 1 : (len < 1100 ? 13 : 97))) {
        for (uint32_t ulInit : aulInit) {
          ASSERT_EQ(st.pfn(v.data() + off, len, ulInit), upd::Crc32MpegByteWise(v.data() + off, len, ulInit))
              << st.pszName << " off " << off << " len " << len;
        }
      }
    }
    EXPECT_EQ(st.pfn(v.data() + 3, 4096 + 61, 0xFFFFFFFFu),
              upd::Crc32MpegByteWise(v.data() + 3, 4096 + 61, 0xFFFFFFFFu))
        << st.pszName;
  }
}

TEST(Crc, MpegChainedThroughTheRegisterEqualsWhole) {
  const std::vector<unsigned char> v = RandomBytes(300000, 2);
  const uint32_t ulWhole = upd::Crc32MpegByteWise(v.data(), v.size(), 0xFFFFFFFFu);
  const size_t aulCuts[] = {1, 15, 16, 63, 64, 255, 4097, 262144};
  for (size_t ulCut : aulCuts) {
    uint32_t ulCrc = Crc32MpegUpdate(v.data(), ulCut, 0xFFFFFFFFu);
    ulCrc = Crc32MpegUpdate(v.data() + ulCut, v.size() - ulCut, ulCrc);
    EXPECT_EQ(ulCrc, ulWhole) << "cut " << ulCut;
  }
}

// The same bytes at each address modulo 4, whole or split into parts chained
// through the running checksum, against a plain one-byte-a-step reference.
TEST(Crc, Crc32SameResultAtAnyAlignmentAndChained) {
  const std::vector<unsigned char> vData = RandomBytes(1031, 3);
  uint32_t ulRef = 0xFFFFFFFFu;
  for (unsigned char b : vData) {
    ulRef ^= b;
    for (int i = 0; i < 8; ++i) ulRef = (ulRef & 1u) ? (ulRef >> 1) ^ 0xEDB88320u : ulRef >> 1;
  }
  ulRef = ~ulRef;
  std::vector<unsigned char> vBuf(vData.size() + 8);
  for (size_t off = 0; off < 4; ++off) {
    memcpy(vBuf.data() + off, vData.data(), vData.size());
    const unsigned char* p = vBuf.data() + off;
    EXPECT_EQ(Crc32Update(0, p, vData.size()), ulRef) << "offset " << off;
    uint32_t ulCrc = Crc32Update(0, p, 5);
    ulCrc = Crc32Update(ulCrc, p + 5, 2);
    ulCrc = Crc32Update(ulCrc, p + 7, vData.size() - 7);
    EXPECT_EQ(ulCrc, ulRef) << "chained at offset " << off;
  }
}

class PackageCrcTest : public ::testing::Test {
 protected:
  void TearDown() override { upd::CloseLog(); }

  // The package checksum of a file, via an open descriptor; -1 on failure.
  int Count(const std::string& strData, uint32_t* pulCrc) {
    std::string strPath = m_dir.file("pkg.bin");
    test::WriteFile(strPath, strData);
    int fd = open(strPath.c_str(), O_RDONLY);
    int iRet = UPDATE_CountFileCrc(fd, pulCrc);
    close(fd);
    return iRet;
  }
  test::TempDir m_dir;
};

TEST_F(PackageCrcTest, EmptyPayloadGivesTheInitialValue) {
  for (size_t ulSize : {size_t{0}, size_t{100}, size_t{4095}, size_t{4096}}) {
    uint32_t ulCrc = 0;
    ASSERT_EQ(Count(std::string(ulSize, 'h'), &ulCrc), 0);
    EXPECT_EQ(ulCrc, 0xFFFFFFFFu) << ulSize;
  }
}

// A payload crossing several 256 KiB reads: the value equals the CRC of the
// bytes from offset 4096 on; a byte changed in the head area changes nothing,
// a byte changed in the payload (first, across a chunk seam, last) does.
TEST_F(PackageCrcTest, CoversExactlyThePayloadRange) {
  const std::vector<unsigned char> v = RandomBytes(4096 + 3 * 262144 + 123, 4);
  std::string strPkg(v.begin(), v.end());
  const uint32_t ulExpect = upd::Crc32MpegByteWise(v.data() + 4096, v.size() - 4096, 0xFFFFFFFFu);
  uint32_t ulCrc = 0;
  ASSERT_EQ(Count(strPkg, &ulCrc), 0);
  EXPECT_EQ(ulCrc, ulExpect);

  for (size_t ulPos : {size_t{0}, size_t{2048}, size_t{4095}}) {
    std::string strHead = strPkg;
    strHead[ulPos] = static_cast<char>(strHead[ulPos] ^ 0x5a);
    ASSERT_EQ(Count(strHead, &ulCrc), 0);
    EXPECT_EQ(ulCrc, ulExpect) << "head byte " << ulPos;
  }
  for (size_t ulPos : {size_t{4096}, size_t{4096 + 262144}, strPkg.size() - 1}) {
    std::string strBody = strPkg;
    strBody[ulPos] = static_cast<char>(strBody[ulPos] ^ 0x01);
    ASSERT_EQ(Count(strBody, &ulCrc), 0);
    EXPECT_NE(ulCrc, ulExpect) << "payload byte " << ulPos;
  }
}

TEST_F(PackageCrcTest, UnreadableDescriptorFails) {
  uint32_t ulCrc = 7;
  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_CountFileCrc(-1, &ulCrc), -1);
  EXPECT_EQ(cap.Take(), "lseek packet file failed!\n");
  EXPECT_EQ(ulCrc, 7u);

  // A directory seeks but cannot be read.
  int fd = open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  test::StdoutCapture cap2;
  EXPECT_EQ(UPDATE_CountFileCrc(fd, &ulCrc), -1);
  close(fd);
  EXPECT_EQ(cap2.Take(), "read head file failed!\n");
  EXPECT_EQ(ulCrc, 7u);
}

TEST_F(PackageCrcTest, CheckComparesAndLogs) {
  std::string strLog = m_dir.file("update.log");
  upd::OpenLogWith(strLog.c_str());
  const std::string strPkg = std::string(4096, '\0') + "payload bytes";
  std::string strPath = m_dir.file("Program.bin");
  test::WriteFile(strPath, strPkg);
  const uint32_t ulCrc = upd::Crc32MpegByteWise(strPkg.data() + 4096, strPkg.size() - 4096, 0xFFFFFFFFu);

  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_CheckFileCrc(ulCrc, strPath.c_str()), 0);
  EXPECT_EQ(UPDATE_CheckFileCrc(ulCrc ^ 1u, strPath.c_str()), -1);
  EXPECT_EQ(UPDATE_CheckFileCrc(0, strPath.c_str()), -1);  // no crcSum in the head text
  EXPECT_EQ(UPDATE_CheckFileCrc(ulCrc, m_dir.file("missing.bin").c_str()), -1);
  EXPECT_EQ(cap.Take(), "");  // every message of the check is log only
  upd::CloseLog();
  const std::string strText = test::ReadFile(strLog);
  const std::string strCrc = std::to_string(ulCrc);
  EXPECT_NE(strText.find("Read head crc: " + strCrc + ", count file crc: " + strCrc + "."), std::string::npos);
  EXPECT_NE(strText.find("Read head crc: 0, count file crc: " + std::to_string(ulCrc) + "."), std::string::npos);
  EXPECT_NE(strText.find("open file " + m_dir.file("missing.bin") + " failed!"), std::string::npos);
}

// Appending the register big-endian makes the checksum 0, so an expected
// value of 0 passes only for such a package.
TEST_F(PackageCrcTest, ExpectedZeroPassesOnlyWhenTheChecksumIsZero) {
  std::string strPkg = std::string(4096, '\0') + "some payload";
  uint32_t ulCrc = upd::Crc32MpegByteWise(strPkg.data() + 4096, strPkg.size() - 4096, 0xFFFFFFFFu);
  for (int i = 3; i >= 0; --i) strPkg.push_back(static_cast<char>(ulCrc >> (8 * i)));
  std::string strPath = m_dir.file("zero.bin");
  test::WriteFile(strPath, strPkg);
  EXPECT_EQ(UPDATE_CheckFileCrc(0, strPath.c_str()), 0);
}

}  // namespace
