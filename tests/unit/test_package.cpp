// SPDX-License-Identifier: Apache-2.0
// Package layout, sub-image table reader and payload extraction on real files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstring>
#include <string>
#include <vector>

#include "package/crc.h"
#include "package/package.h"
#include "package/pass_check.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "test_support.h"

namespace {

// Writes little-endian words by hand so the test does not share the
// encoder it checks.
void PutLe32(std::string* pstr, size_t ulPos, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*pstr)[ulPos + i] = static_cast<char>(v >> (8 * i));
}

void PutEntry(std::string* pstr, size_t ulIndex, const char* pszName, uint32_t ulLen, uint32_t ulOff,
              uint32_t ulFlash) {
  const size_t ulBase = 2052 + ulIndex * 144;
  memcpy(pstr->data() + ulBase, pszName, strlen(pszName));
  PutLe32(pstr, ulBase + 128, ulLen);
  PutLe32(pstr, ulBase + 132, ulOff);
  PutLe32(pstr, ulBase + 136, ulFlash);
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override { upd::OpenLogWith(m_dir.file("update.log").c_str()); }
  void TearDown() override { upd::CloseLog(); }
  std::string Log() {
    fflush(nullptr);
    return test::ReadFile(m_dir.file("update.log"));
  }
  std::string Write(const std::string& strName, const std::string& strData) {
    std::string strPath = m_dir.file(strName);
    test::WriteFile(strPath, strData);
    return strPath;
  }
  test::TempDir m_dir;
};

TEST(PackageLayout, KindTableAndCompleteMask) {
  ASSERT_EQ(upd::kImageKindCount, 12u);
  EXPECT_STREQ(upd::kImageKinds[0].pszFileName, "uImage.bin");
  EXPECT_STREQ(upd::kImageKinds[6].pszFileName, "Update.bin");
  EXPECT_STREQ(upd::kImageKinds[11].pszFileName, "TvConfig.bin");
  EXPECT_EQ(upd::kMaskAll,
            upd::kMaskKernel | upd::kMaskProgram | upd::kMaskActivex | upd::kMaskOem | upd::kMaskTvConfig);
  EXPECT_EQ(upd::kMaskAll, 2211u);
  // Kernel to web plug-in: a pass writing one stops the jffs2 collectors.
  EXPECT_EQ(upd::Jffs2KindsMask(), 0x3fu);
}

TEST(PackageLayout, HeadRoundTripsThroughItsBytes) {
  std::string strBytes(4096, '\0');
  memset(strBytes.data(), 'H', 256);         // head text without a NUL
  memset(strBytes.data() + 256, 'B', 1792);  // board list without a NUL
  PutLe32(&strBytes, 2048, 14);
  PutEntry(&strBytes, 0, "uImage.bin", 0x11223344u, 4096, 0x40000);
  PutEntry(&strBytes, 13, "last", 5, 0x7ffffff0u, 0xdeadbeefu);
  PACKAGE_HEAD_S stHead;
  upd::DecodeHead(reinterpret_cast<const unsigned char*>(strBytes.data()), &stHead);
  EXPECT_EQ(std::string(stHead.szHeadInfo, 256), std::string(256, 'H'));
  EXPECT_EQ(std::string(stHead.szCompatList, 1792), std::string(1792, 'B'));
  EXPECT_EQ(stHead.ulSubImageCount, 14u);
  EXPECT_STREQ(stHead.astFile[0].FileName, "uImage.bin");
  EXPECT_EQ(stHead.astFile[0].FileLength, 0x11223344u);
  EXPECT_EQ(stHead.astFile[13].FileOffset, 0x7ffffff0u);
  EXPECT_EQ(stHead.astFile[13].FlashOffset, 0xdeadbeefu);

  std::string strBack(4096, 'x');
  upd::EncodeHead(stHead, reinterpret_cast<unsigned char*>(strBack.data()));
  EXPECT_EQ(strBack, strBytes);
}

TEST_F(PackageTest, ReadsTheTableAndPositionsBeyondItAreAbsent) {
  std::string strPkg(4096 + 30, '\0');
  PutLe32(&strPkg, 2048, 3);
  PutEntry(&strPkg, 0, "uImage.bin", 10, 4096, 0x100000);
  PutEntry(&strPkg, 2, "Program.bin", 20, 4106, 0xA00000);  // position 1 left empty
  PACKAGE_TABLE_S stTable;
  test::StdoutCapture cap;
  ASSERT_EQ(UPDATE_GetFileStruct(Write("p.bin", strPkg).c_str(), &stTable), 0);
  EXPECT_EQ(cap.Take(), "sub image count 3\n");
  ASSERT_EQ(stTable.ulSubImageCount, 3u);
  EXPECT_STREQ(upd::GetSubImage(stTable, 0).FileName, "uImage.bin");
  EXPECT_EQ(upd::GetSubImage(stTable, 2).FileOffset, 4106u);
  EXPECT_EQ(upd::GetSubImage(stTable, 2).FlashOffset, 0xA00000u);
  EXPECT_TRUE(upd::HasSubImage(stTable, 0));
  EXPECT_FALSE(upd::HasSubImage(stTable, 1));
  // Position 3 holds bytes in the file, but lies beyond the count.
  EXPECT_FALSE(upd::HasSubImage(stTable, 3));
  EXPECT_EQ(upd::GetSubImage(stTable, 3).FileOffset, 0u);
  EXPECT_FALSE(upd::HasSubImage(stTable, 0xFFFFFFFFu));
  EXPECT_FALSE(upd::HasSubImage(PACKAGE_TABLE_S{}, 0));
}

// The file ends inside entry 1: entry 0 is whole, the rest reads as zero.
TEST_F(PackageTest, CountLargerThanTheEntriesPresentLeavesZeroEntries) {
  std::string strPkg(2052 + 144 + 100, '\0');
  PutLe32(&strPkg, 2048, 5);
  PutEntry(&strPkg, 0, "a", 7, 4096, 0);
  memcpy(strPkg.data() + 2052 + 144, "partial", 7);
  PACKAGE_TABLE_S stTable;
  ASSERT_EQ(UPDATE_GetFileStruct(Write("p.bin", strPkg).c_str(), &stTable), 0);
  ASSERT_EQ(stTable.ulSubImageCount, 5u);
  EXPECT_EQ(upd::GetSubImage(stTable, 0).FileLength, 7u);
  EXPECT_STREQ(upd::GetSubImage(stTable, 1).FileName, "partial");
  for (uint32_t i = 1; i < 5; ++i) {
    EXPECT_EQ(upd::GetSubImage(stTable, i).FileLength, 0u) << i;
    EXPECT_EQ(upd::GetSubImage(stTable, i).FileOffset, 0u) << i;
  }
}

TEST_F(PackageTest, TableRefusals) {
  std::string strZeroCount(4096, '\0');
  std::string strShort(2050, '\0');  // ends inside the count field
  struct CASE_S {
    const char* pszName;
    std::string strPath;
    const char* pszMessage;
  };
  const CASE_S astCases[] = {
      {"missing file", m_dir.file("none.bin"), "Get patifition failed. BinFile:"},
      {"count 0", Write("zero.bin", strZeroCount), "Read image file failed. BinFile:"},
      {"ends before the count", Write("short.bin", strShort), "Read image file failed. BinFile:"},
      {"ends at offset 2048", Write("at2048.bin", std::string(2048, '\0')), "Read image file failed. BinFile:"},
      {"a directory", m_dir.path().string(), "Read image file failed. BinFile:"},
  };
  for (const CASE_S& c : astCases) {
    PACKAGE_TABLE_S stTable;
    test::StdoutCapture cap;
    EXPECT_EQ(UPDATE_GetFileStruct(c.strPath.c_str(), &stTable), -1) << c.pszName;
    EXPECT_EQ(cap.Take(), std::string(c.pszMessage) + c.strPath + "\n") << c.pszName;
    EXPECT_EQ(stTable.pstFileStruct, nullptr) << c.pszName;
  }
}

// Three payloads, the middle one larger than a copy chunk, so extraction
// crosses chunk boundaries and must stop at its own length.
TEST_F(PackageTest, ExtractsExactlyOnePayload) {
  std::string strA(1000, 'a');
  std::string strB;
  for (size_t i = 0; i < 600 * 1024 + 17; ++i) strB.push_back(static_cast<char>(i * 7 + 3));
  std::string strC(333, 'c');
  std::string strPkg = std::string(4096, '\0') + strA + strB + strC;
  const std::string strPath = Write("Program.bin", strPkg);
  const std::string strOut = m_dir.file("out.bin");
  struct CASE_S {
    const char* pszName;
    uint32_t ulOff;
    uint32_t ulLen;
    std::string strExpect;
  };
  const CASE_S astCases[] = {
      {"first, followed by others", 4096, 1000, strA},
      {"middle, several chunks", 5096, static_cast<uint32_t>(strB.size()), strB},
      {"last in the file", static_cast<uint32_t>(strPkg.size() - 333), 333, strC},
      {"reaches past the end", static_cast<uint32_t>(strPkg.size() - 333), 100000, strC},
      {"starts at the end", static_cast<uint32_t>(strPkg.size()), 10, ""},
      {"length 0", 4096, 0, ""},
  };
  for (const CASE_S& c : astCases) {
    test::WriteFile(strOut, std::string(2000000, 'z'));  // an older, longer file is truncated
    ASSERT_EQ(UPDATE_UnpackFile(strPath.c_str(), c.ulOff, c.ulLen, strOut.c_str()), 0) << c.pszName;
    EXPECT_EQ(test::ReadFile(strOut), c.strExpect) << c.pszName;
  }
}

// The target is a new file of the tool's own, whatever stood at its name:
// another user's writable file is replaced and a link is not written through.
TEST_F(PackageTest, ExtractionCreatesTheTargetAsANewFileOfItsOwn) {
  const std::string strPath = Write("Program.bin", std::string(4096, '\0') + "tool");
  const std::string strVictim = Write("victim", "keep");
  const std::string strOut = m_dir.file("busybox");
  for (int iCase = 0; iCase < 2; ++iCase) {
    std::filesystem::remove(strOut);
    if (iCase == 0) {
      test::WriteFile(strOut, "planted");
      chmod(strOut.c_str(), 0666);
    } else {
      ASSERT_EQ(symlink(strVictim.c_str(), strOut.c_str()), 0);
    }
    mode_t old = umask(0);
    int iRet = UPDATE_UnpackFile(strPath.c_str(), 4096, 4, strOut.c_str());
    umask(old);
    ASSERT_EQ(iRet, 0);
    struct stat st {};
    ASSERT_EQ(lstat(strOut.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::ReadFile(strOut), "tool");
    EXPECT_EQ(test::ReadFile(strVictim), "keep");
  }
}

// A file that a running program executes is not replaced, as the kernel
// refuses to write it: a hand-over from the running "/tmp/busybox" to that
// same name fails instead of starting a new tool there.
TEST_F(PackageTest, ExtractionNeverReplacesARunningProgram) {
  const std::string strPkg = Write("Program.bin", std::string(4096, '\0') + "tool");
  const std::string strProg = m_dir.file("busybox");
  std::filesystem::copy_file("/bin/sleep", strProg);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(strProg.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the child runs the program, the file is not busy yet; a loaded
  // machine may take seconds to get the child that far.
  for (int i = 0; i < 6000 && !upd::IsRunningProgram(strProg.c_str()); ++i) usleep(10000);
  ASSERT_TRUE(upd::IsRunningProgram(strProg.c_str())) << "the child never ran " << strProg;
  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_UnpackFile(strPkg.c_str(), 4096, 4, strProg.c_str()), -1);
  EXPECT_EQ(cap.Take(), "open pszUnpackFileName file:" + strProg + ". fail\n");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_NE(test::ReadFile(strProg), "tool");
  EXPECT_EQ(UPDATE_UnpackFile(strPkg.c_str(), 4096, 4, strProg.c_str()), 0);  // no longer running
  EXPECT_EQ(test::ReadFile(strProg), "tool");
}

TEST_F(PackageTest, ExtractionRefusalsAndTheLargestOffset) {
  const std::string strPkg = Write("Program.bin", std::string(5000, 'p'));
  const std::string strMissing = m_dir.file("none.bin");
  const std::string strBadTarget = m_dir.file("no/such/dir/out.bin");
  const std::string strDirPkg = m_dir.path().string();
  struct CASE_S {
    const char* pszName;
    std::string strPkg;
    uint32_t ulOff;
    std::string strTarget;
    int iRet;
    std::string strMessage;  // the console, "" for none
  };
  const CASE_S astCases[] = {
      {"package missing", strMissing, 4096, m_dir.file("o1"), -1, "Get Binfile: " + strMissing + " failed\n"},
      // The largest 32-bit signed position is one the package may hold; past
      // a short package it gives an empty file, as any entry past its end.
      {"offset at the largest 32-bit position", strPkg, 0x7fffffffu, m_dir.file("o0"), 0, ""},
      {"offset beyond 32-bit positions", strPkg, 0x80000000u, m_dir.file("o2"), -1,
       "lseek image file failed. BinFile:" + strPkg + "\n"},
      {"target cannot be created", strPkg, 4096, strBadTarget, -1,
       "open pszUnpackFileName file:" + strBadTarget + ". fail\n"},
      {"package cannot be read", strDirPkg, 0, m_dir.file("o3"), -1, "read bin file fail\n"},
  };
  for (const CASE_S& c : astCases) {
    test::StdoutCapture cap;
    EXPECT_EQ(UPDATE_UnpackFile(c.strPkg.c_str(), c.ulOff, 100, c.strTarget.c_str()), c.iRet) << c.pszName;
    EXPECT_EQ(cap.Take(), c.strMessage) << c.pszName;
  }
  EXPECT_EQ(test::ReadFile(m_dir.file("o0")), "");
  EXPECT_TRUE(std::filesystem::exists(m_dir.file("o0")));
  EXPECT_FALSE(std::filesystem::exists(m_dir.file("o2")));
  EXPECT_NE(Log().find("[update "), std::string::npos);
}

// A target that stops growing (file size limit, in a child process) fails
// the copy after the bytes that fit; the partial file stays.
TEST_F(PackageTest, ExtractionFailsWhenTheTargetCannotBeWritten) {
  const std::string strPkg = Write("Program.bin", std::string(4096, '\0') + std::string(5000, 'p'));
  const std::string strOut = m_dir.file("out.bin");
  test::StdoutCapture cap;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit stLim = {1000, 1000};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &stLim);
    _exit(UPDATE_UnpackFile(strPkg.c_str(), 4096, 5000, strOut.c_str()) == -1 ? 0 : 1);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
  EXPECT_EQ(cap.Take(), "write new file fail\n");
  EXPECT_EQ(test::ReadFile(strOut), std::string(1000, 'p'));
}

}  // namespace

// The one-pass checks see a package in whatever pieces it arrives: the
// checksum is the file's from offset 4096 on, and the tail the file's last
// bytes, for every split, the head area split too.
TEST(PackagePass, AnySplitGivesTheFilesChecksumAndTail) {
  struct CASE_S {
    const char* pszName;
    size_t ulSize;
    std::vector<size_t> aulPieces;  // repeated to the end
  };
  const CASE_S astCases[] = {
      {"head area only", upd::kHeadAreaSize, {1000}},
      {"shorter than the head", 300, {7}},
      {"byte by byte across 4096", upd::kHeadAreaSize + 600, {1}},
      {"pieces smaller than the tail", 50000, {100, 3, 303}},
      {"pieces larger than the tail", 300000, {16384}},
      {"mixed, one piece past 4096", 70001, {4097, 1, 305, 65536}},
  };
  for (const CASE_S& c : astCases) {
    std::string str(c.ulSize, '\0');
    for (size_t i = 0; i < str.size(); ++i) str[i] = static_cast<char>(i * 131 + (i >> 9));
    upd::PackagePass stPass;
    ASSERT_TRUE(stPass.Ok());
    for (size_t ulAt = 0, k = 0; ulAt < str.size(); ++k) {
      const size_t n = std::min(c.aulPieces[k % c.aulPieces.size()], str.size() - ulAt);
      stPass.Update(str.data() + ulAt, n);
      ulAt += n;
    }
    const size_t ulFrom = std::min(str.size(), upd::kHeadAreaSize);
    EXPECT_EQ(stPass.Crc(), upd::Crc32MpegByteWise(str.data() + ulFrom, str.size() - ulFrom, 0xFFFFFFFFu)) << c.pszName;
    EXPECT_EQ(stPass.Size(), str.size()) << c.pszName;
    const size_t ulTail = std::min(str.size(), upd::kSigMaxBlockSize);
    ASSERT_EQ(stPass.TailLen(), ulTail) << c.pszName;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stPass.Tail()), ulTail), str.substr(str.size() - ulTail))
        << c.pszName;
  }
}
