// SPDX-License-Identifier: Apache-2.0
// The boot environment decision (size rule, identifier lists, revision
// text), the re-sealing's refusals on devices that are missing, unreadable,
// unseekable or no MTD device, and the nvram set request's failures. The
// re-sealing itself runs on the simulated MTD partitions of the system tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bootenv/bootenv.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "test_support.h"

namespace {
const std::string kPrefix = upd::EnvInnerPrefixes()[0];
}

TEST(BootEnvSize, TwoCharacterComparisonsOfThePackageVersion) {
  struct {
    const char* pszPub;
    size_t ulSize;
  } const astCases[] = {
      {"B0122P14", upd::kEnvSizeOld}, {"B0122P15", upd::kEnvSizeNew}, {"B0122P99", upd::kEnvSizeNew},
      {"B0123", upd::kEnvSizeNew},    {"B0121P99", upd::kEnvSizeOld}, {"B0122", upd::kEnvSizeOld},
      {"B0122L20", upd::kEnvSizeNew},  // characters 6-7 whatever the segment letter
      {"B012", upd::kEnvSizeOld},     {"", upd::kEnvSizeOld},         {"B01a0", upd::kEnvSizeNew},
  };
  for (const auto& c : astCases) EXPECT_EQ(upd::EnvSizeFor(c.pszPub), c.ulSize) << c.pszPub;
}

TEST(BootEnvDecision, IdentifiersSizeAndBootLoaderRevision) {
  const std::string strInner = kPrefix + "-B0122P14";
  const std::string strInner2 = std::string(upd::EnvInnerPrefixes()[1]) + "X";
  const std::string strExcluded = upd::EnvExcludedBoards()[1];
  struct {
    const char* pszName;
    std::string strInner, strPub, strBoard, strUboot;
    int iRet;
    const char* pszMsg;
  } const astCases[] = {
      {"other product line", "NVR9-OTHER-0000001", "B0122P14", "NVR-9-TEST", "U-57", 0, ""},
      {"prefix cut before 15", kPrefix.substr(0, 14), "B0122P14", "NVR-9-TEST", "U-57", 0, ""},
      {"excluded board", strInner, "B0122P14", strExcluded, "U-57", 0, ""},
      {"board differing from an excluded one", strInner, "B0122P14", strExcluded + "X", "U-99", 1,
       "Image need to update env\n"},
      {"old size", strInner, "B0122P14", "NVR-9-TEST", "U-99", 1, "Image need to update env\n"},
      {"second prefix", strInner2, "B0121", "NVR-9-TEST", "U-99", 1, "Image need to update env\n"},
      {"new size, old boot loader", strInner, "B0122P15", "NVR-9-TEST", "U-57xx", 1, "Local need to update env\n"},
      {"new size, boot loader 58", strInner, "B0122P15", "NVR-9-TEST", "U-58", 0, ""},
      {"new size, boot loader unknown", strInner, "B0122P15", "NVR-9-TEST", "Unknown", 0, ""},
      {"new size, short revision", strInner, "B0122P15", "NVR-9-TEST", "U-", 1, "Local need to update env\n"},
  };
  for (const auto& c : astCases) {
    test::StdoutCapture stOut;
    EXPECT_EQ(CheckEnvUpdateWith(c.strInner.c_str(), c.strPub.c_str(), c.strBoard.c_str(), c.strUboot.c_str()), c.iRet)
        << c.pszName;
    EXPECT_EQ(stOut.Take(), c.pszMsg) << c.pszName;
  }
}

TEST(BootEnvReseal, RefusalsLeaveBothCopiesAsTheyWere) {
  test::TempDir dir;
  const std::string strEnv = dir.file("mtd2"), strBak = dir.file("mtd7");
  const std::string strData(size_t{512} * 1024, 'e');
  test::WriteFile(strEnv, strData);
  {
    test::StdoutCapture stOut;
    EXPECT_EQ(UpdateEnvCrcWith(strEnv.c_str(), strBak.c_str(), "B0122P14"), -1);
    EXPECT_EQ(stOut.Take(), "Failed to open " + strBak + "\n");
  }
  {
    test::StdoutCapture stOut;
    EXPECT_EQ(UpdateEnvCrcWith(dir.file("none").c_str(), strBak.c_str(), "B0122P14"), -1);
    EXPECT_EQ(stOut.Take(), "Failed to open " + dir.file("none") + "\n");
  }
  test::WriteFile(strBak, strData);
  // A copy that opens but cannot be read (the process's own memory at address
  // 0), and one that cannot seek (a FIFO holding a few bytes: the short read
  // passes, the seek back to the start fails).
  const std::string strFifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
  const int iFifo = open(strFifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(iFifo, 0);
  ASSERT_EQ(write(iFifo, "env", 3), 3);
  struct {
    std::string strEnv, strBak, strMsg;
  } const aReadCases[] = {
      {"/proc/self/mem", strBak, "Env Failed to read flash\n"},
      {strEnv, "/proc/self/mem", "BakEnv Failed to read flash\n"},
      {strFifo, strBak, "Failed to opt file postion\n"},
  };
  for (const auto& c : aReadCases) {
    test::StdoutCapture stOut;
    EXPECT_EQ(UpdateEnvCrcWith(c.strEnv.c_str(), c.strBak.c_str(), "B0122P15"), -1) << c.strMsg;
    EXPECT_EQ(stOut.Take(), c.strMsg);
  }
  close(iFifo);
  // Files are no MTD devices: the primary's erase request fails, and the
  // backup is never touched.
  {
    test::StdoutCapture stOut;
    EXPECT_EQ(UpdateEnvCrcWith(strEnv.c_str(), strBak.c_str(), "B0122P15"), -1);
    EXPECT_EQ(stOut.Take(), "Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n");
  }
  EXPECT_EQ(test::ReadFile(strEnv), strData);
  EXPECT_EQ(test::ReadFile(strBak), strData);
}

TEST(Nvram, FailuresAreReported) {
  test::TempDir dir;
  NVRAM_ITEM_S stItem{};
  PLATFORM_FillNvramItem(&stItem, "sync_mmap", "1");
  test::StdoutCapture stOut;
  EXPECT_EQ(SetNvramValueWith(dir.file("none").c_str(), &stItem), -1);
  test::WriteFile(dir.file("file"), "");
  EXPECT_EQ(SetNvramValueWith(dir.file("file").c_str(), &stItem), -1);
  EXPECT_EQ(stOut.Take(), "open " + dir.file("none") +
                              "\nFailed to set nvram value(1) of sync_mmap, errno(Inappropriate ioctl for device)\n");
}
