// SPDX-License-Identifier: Apache-2.0
// The debug single-image installation off the device: the kind order, the
// source and image names, the client words, the fetch attempts against a
// stand-in client script, and the whole flow with recorded progress, service
// stop and writer calls for the shipped profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/debug_install.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

// Checks the installation of one image chosen by a bit mask, from picking the kind up to the flash
// write. Table-driven tests cover the separate steps: kind lookup, source and image names, and the
// client's argument list. DebugInstallTest then runs the whole flow through LoadSingleImageWith,
// with an environment whose hooks record into file-level globals and whose client is a generated
// shell script. SetUp clears these globals for each test, and tests that loop over several cases
// clear the ones they compare again.
struct KIND_CASE_S {
  const char* pszCase;
  uint32_t ulMask;
  const char* pszFileName;  // nullptr: refused
  int iSlot;
};

// The order of the kind table decides, not the bit value. Mask 0x6 holds 0x2 and 0x4 and gives
// program.img, but 0x24 holds 0x4 and 0x20 and gives activex.img, although 0x20 is the higher bit.
// Masks made up only of 0x8, 0x10, 0x40, 0x80 or 0x800 find no kind.
TEST(DebugKind, FirstBitInTableOrderWins) {
  static const KIND_CASE_S astCases[] = {
      {"kernel", 0x1, "uImage", 4},
      {"program before u-boot", 0x6, "program.img", 5},
      {"activex before u-boot", 0x24, "activex.img", 6},
      {"kernel before everything", 0x7a7, "uImage", 4},
      {"u-boot alone", 0x4, "u-boot.bin", 1},
      {"slave u-boot first of the slaves", 0x700, "u-boot_slave.bin", 10},
      {"slave kernel", 0x200, "uImage_slave", 11},
      {"slave program", 0x400, "program_slave.img", 12},
      {"config alone", 0x8, nullptr, 0},
      {"tv config alone", 0x800, nullptr, 0},
      {"bootlog, update and oem", 0xd0, nullptr, 0},
      {"config with tv config", 0x808, nullptr, 0},
      {"empty mask", 0x0, nullptr, 0},
  };
  for (const KIND_CASE_S& stCase : astCases) {
    const upd::IMAGE_KIND_S* pstKind = upd::FindDebugKind(stCase.ulMask);
    if (stCase.pszFileName == nullptr) {
      EXPECT_EQ(pstKind, nullptr) << stCase.pszCase;
      // The checks below dereference pstKind, so a refused mask must not reach them.
      continue;
    }
    ASSERT_NE(pstKind, nullptr) << stCase.pszCase;
    EXPECT_STREQ(pstKind->pszDebugFile, stCase.pszFileName) << stCase.pszCase;
    EXPECT_EQ(pstKind->iSlot, stCase.iSlot) << stCase.pszCase;
  }
}

// A null pszDir means that no directory was given. pszSource is the name asked of the server,
// pszImage the path the writer reads.
struct NAMES_CASE_S {
  const char* pszCase;
  uint16_t usTransType;
  const char* pszDir;
  const char* pszSource;
  const char* pszImage;
};

// For the fetching types 0, 1 and 4 the directory goes in front of the source only, and the image
// lands in the temporary directory. For types 3 and 5 nothing is fetched, so source and image are
// the same path inside the directory; without a directory the image is looked for in the temporary
// one.
TEST(DebugNames, SourceAndImageByTransferType) {
  static const NAMES_CASE_S astCases[] = {
      {"tftp", 0, nullptr, "uImage", "/tmp/uImage"},
      {"tftp with -path", 0, "img dir", "img dir/uImage", "/tmp/uImage"},
      {"reserved tftp with -path", 4, "d", "d/uImage", "/tmp/uImage"},
      {"ftp with -path", 1, "d", "d/uImage", "/tmp/uImage"},
      {"local directory", 3, "/mnt/usb", "/mnt/usb/uImage", "/mnt/usb/uImage"},
      {"cloud type with a directory", 5, "/mnt/usb", "/mnt/usb/uImage", "/mnt/usb/uImage"},
      {"no fetch, no directory", 3, nullptr, "uImage", "/tmp/uImage"},
  };
  for (const NAMES_CASE_S& stCase : astCases) {
    upd::DEBUG_NAMES_S stNames{};
    upd::BuildDebugNames(stCase.usTransType, stCase.pszDir, "uImage", "/tmp", &stNames);
    EXPECT_STREQ(stNames.szSource, stCase.pszSource) << stCase.pszCase;
    EXPECT_STREQ(stNames.szImage, stCase.pszImage) << stCase.pszCase;
  }
}

// The 600 characters fill the buffer up to its terminator, so the result is all "d" and the file
// name is cut off completely. Both names must be cut alike.
TEST(DebugNames, LongDirectoryIsCutToTheBuffer) {
  const std::string strDir(600, 'd');
  upd::DEBUG_NAMES_S stNames{};
  upd::BuildDebugNames(3, strDir.c_str(), "uImage", "/tmp", &stNames);
  EXPECT_EQ(std::string(stNames.szSource), std::string(upd::kDebugNameSize - 1, 'd'));
  EXPECT_EQ(std::string(stNames.szImage), std::string(stNames.szSource));
}

// Also checks that a null pointer follows the last word, the form the exec family of calls expects
// of an argument list.
std::vector<std::string> Words(const upd::TRANSFER_CMD_S& stCmd) {
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(stCmd.iCount));
  for (int i = 0; i < stCmd.iCount; ++i) words.emplace_back(stCmd.apszArgv[i]);
  EXPECT_EQ(stCmd.apszArgv[stCmd.iCount], nullptr);
  return words;
}

TEST(DebugFetchCmd, ClientWordsAndMaskedLine) {
  upd::DEBUG_NAMES_S stNames{};
  upd::BuildDebugNames(0, "d", "program.img", "/tmp", &stNames);
  // The password contains a space, ";" and "$" on purpose: it must stay a single word, with no
  // quoting added and nothing split.
  upd::DEBUG_REQUEST_S stReq{0x2, 0, "10.0.0.2", "nvr", "p w;$x", "d"};
  upd::TRANSFER_CMD_S stCmd{};
  ASSERT_TRUE(upd::BuildDebugFetchCmd(stReq, stNames, "tftp", &stCmd));
  EXPECT_EQ(Words(stCmd), (std::vector<std::string>{"tftp", "-g", "-r", "d/program.img", "-l", "/tmp/program.img",
                                                    "10.0.0.2", "-b", "8192"}));

  // The names built for type 0 still fit, because type 1 forms them in the same way. In the
  // expected words the local file comes before the remote one.
  stReq.usTransType = 1;
  ASSERT_TRUE(upd::BuildDebugFetchCmd(stReq, stNames, "ftpget", &stCmd));
  EXPECT_EQ(Words(stCmd), (std::vector<std::string>{"ftpget", "-u", "nvr", "-p", "p w;$x", "10.0.0.2",
                                                    "/tmp/program.img", "d/program.img"}));
  // Only the word after -p is replaced in the joined line; the argument list itself keeps the real
  // password, as the check above shows.
  EXPECT_EQ(upd::JoinMasked(stCmd), "ftpget -u nvr -p ****** 10.0.0.2 /tmp/program.img d/program.img");

  // These types have no client command, so the builder reports false.
  for (uint16_t usType : {3, 5, 7}) {
    EXPECT_FALSE(upd::BuildDebugFetchCmd({0x2, usType, "", "", "", "d"}, stNames, "client", &stCmd)) << usType;
  }
}

// ---- The flow, with the device side recorded -------------------------------

struct WRITE_CALL_S {
  // Copies rather than pointers, since the writer's arguments need not outlive the call, while the
  // tests read them after the flow has returned.
  std::string strDevice;
  std::string strImage;
  uint32_t ulFlashType, ulFileOffset, ulLength, ulFlashOffset;
};

std::vector<uint32_t> g_aulProgress;
std::vector<WRITE_CALL_S> g_astWrites;
bool g_bStopped = false;
int g_iStops = 0;
// What RecordWrite returns; a test sets it to a nonzero value to play a failing writer.
int g_iWriteResult = 0;

void RecordProgress(uint32_t ulValue) { g_aulProgress.push_back(ulValue); }
bool Stopped() { return g_bStopped; }
// Sets the flag that Stopped() reports, so a later query in the same run sees the service as
// stopped. The counter shows how often a stop was really requested.
void Stop() {
  g_bStopped = true;
  ++g_iStops;
}
int RecordWrite(const char* pszDevice, const char* pszImage, uint32_t ulType, uint32_t ulFileOffset, uint32_t ulLength,
                uint32_t ulFlashOffset) {
  // A null device is recorded as "(none)", because building a std::string from a null pointer is
  // undefined.
  g_astWrites.push_back({pszDevice ? pszDevice : "(none)", pszImage, ulType, ulFileOffset, ulLength, ulFlashOffset});
  return g_iWriteResult;
}

class DebugInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive the fixture object, so without this reset one test would see the records
    // of the one before.
    g_aulProgress.clear();
    g_astWrites.clear();
    g_bStopped = false;
    g_iStops = 0;
    g_iWriteResult = 0;
    upd::OpenLogWith(m_dir.file("update.log").c_str());
    const DEVICE_PROFILE_ENTRY_S* pstEntry = UPDATE_GetDeviceProfile(9);
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an unset
    // profile.
    ASSERT_NE(pstEntry, nullptr);
    m_pstProfile = pstEntry->pstProfile;
    m_strTmp = m_dir.file("tmp");
    mkdir(m_strTmp.c_str(), 0755);
    m_strClient = m_dir.file("client");
    // Taken after both strings are final, since the c_str() pointers would not survive a later
    // change to them.
    m_stEnv = {m_strTmp.c_str(), m_strClient.c_str(), 1, RecordProgress, Stopped, Stop, RecordWrite};
  }
  void TearDown() override { upd::CloseLog(); }

  // A stand-in client: records its arguments, fails until its attempt number
  // reaches iSucceedAt (0: never), and on success writes sizeBytes to the
  // file named after "-l" (TFTP) or as the fourth operand (FTP).
  // clang-format off
  void Client(int iSucceedAt, size_t ulBytes = 1000) {
    // The counter file lives as long as the fixture, so n is the attempt number within one test.
    // The test is for equality: with iSucceedAt 2, only the second run succeeds. The args file is
    // overwritten each time and so holds the last attempt, one argument per line. The target is $5
    // for "-g -r SOURCE -l FILE" and $6 for "-u USER -p PASSWORD HOST FILE".
    test::WriteFile(m_strClient,
                    "#!/bin/sh\n"
                    "n=$(cat " + m_dir.file("count") + " 2>/dev/null || echo 0); n=$((n+1))\n"
                    "echo $n > " + m_dir.file("count") + "\n"
                    "printf '%s\\n' \"$@\" > " + m_dir.file("args") + "\n"
                    "[ $n -eq " + std::to_string(iSucceedAt) + " ] || exit 1\n"
                    "if [ \"$1\" = -g ]; then out=$5; else out=$6; fi\n"
                    "head -c " + std::to_string(ulBytes) + " /dev/zero > \"$out\"\n");
    chmod(m_strClient.c_str(), 0755);
  }
  // clang-format on
  int Attempts() const { return std::stoi(test::ReadFile(m_dir.file("count"))); }
  // Ends logging before it reads the file, so call it only when the flow under test has finished.
  // TearDown then closes the log once more.
  std::string Log() {
    upd::CloseLog();
    return test::ReadFile(m_dir.file("update.log"));
  }

  test::TempDir m_dir;
  std::string m_strTmp, m_strClient;
  const DEVICE_PROFILE_S* m_pstProfile = nullptr;
  upd::DEBUG_ENV_S m_stEnv{};
};

TEST_F(DebugInstallTest, TftpFetchThenRawWriteOfTheFirstKind) {
  // The first attempt exits with 1 and the second delivers 4321 bytes, an unusual size that can be
  // recognized later as the write length.
  Client(2, 4321);
  upd::DEBUG_REQUEST_S stReq{0x6, 0, "10.0.0.2", "", "", nullptr};
  test::StdoutCapture capture;
  ASSERT_EQ(upd::LoadSingleImageWith(stReq, *m_pstProfile, m_stEnv), 0);
  EXPECT_EQ(capture.Take(), "\n");  // the empty line; the rest is log only
  EXPECT_EQ(Attempts(), 2);
  // 40 is reported once the image is in place, and the failed first attempt adds no value of its
  // own.
  EXPECT_EQ(g_aulProgress, (std::vector<uint32_t>{5, 10, 40}));
  EXPECT_EQ(g_iStops, 1);
  ASSERT_EQ(g_astWrites.size(), 1u);
  const WRITE_CALL_S& stCall = g_astWrites[0];
  // program.img has slot 5, which this profile maps to /dev/mtd5.
  EXPECT_EQ(stCall.strDevice, "/dev/mtd5");
  EXPECT_EQ(stCall.strImage, m_strTmp + "/program.img");
  EXPECT_EQ(stCall.ulFlashType, upd::FLASH_TYPE_NAND);
  EXPECT_EQ(stCall.ulFileOffset, 0u);
  EXPECT_EQ(stCall.ulLength, 4321u);
  EXPECT_EQ(stCall.ulFlashOffset, 0u);
  std::string strLog = Log();
  EXPECT_NE(strLog.find("]loadinging....\n"), std::string::npos);
  EXPECT_NE(strLog.find("]loading cmd: " + m_strClient + " -g -r program.img -l " + m_strTmp +
                        "/program.img 10.0.0.2 -b 8192\n"),
            std::string::npos);
  EXPECT_NE(strLog.find("]loading done!\n"), std::string::npos);
}

TEST_F(DebugInstallTest, FailedFetchesNeverReach40) {
  // No attempt number equals 0, so every attempt fails.
  Client(0);
  g_bStopped = true;  // stopped earlier in this run: not stopped again
  upd::DEBUG_REQUEST_S stReq{0x1, 1, "10.0.0.2", "nvr", "secret pw", "d"};
  test::StdoutCapture capture;
  EXPECT_EQ(upd::LoadSingleImageWith(stReq, *m_pstProfile, m_stEnv), -1);
  EXPECT_EQ(capture.Take(), "\nload image file failed! please try again!\n");
  EXPECT_EQ(Attempts(), upd::kTransferAttempts);
  // The password with its space fills one line, which shows that it reached the client as one
  // argument. Here it is in clear, unlike in the log checked below.
  EXPECT_EQ(test::ReadFile(m_dir.file("args")),
            "-u\nnvr\n-p\nsecret pw\n10.0.0.2\n" + m_strTmp + "/uImage\nd/uImage\n");
  // The flow ends after the failed fetch, before the third progress value, the service stop and
  // the writer.
  EXPECT_EQ(g_aulProgress, (std::vector<uint32_t>{5, 10}));
  EXPECT_EQ(g_iStops, 0);
  EXPECT_TRUE(g_astWrites.empty());
  std::string strLog = Log();
  EXPECT_NE(strLog.find("-p ****** 10.0.0.2"), std::string::npos);
  EXPECT_EQ(strLog.find("secret pw"), std::string::npos) << "the password never reaches the log";
}

TEST_F(DebugInstallTest, LocalDirectoryIsReadWithoutFetching) {
  // The 777 bytes are there to be found again as the write length.
  test::WriteFile(m_dir.file("u-boot.bin"), std::string(777, 'u'));
  upd::DEBUG_REQUEST_S stReq{0x4, 3, "", "", "", m_dir.path().c_str()};
  test::StdoutCapture capture;
  ASSERT_EQ(upd::LoadSingleImageWith(stReq, *m_pstProfile, m_stEnv), 0);
  // The empty line on the console belongs to the fetch, so a local image prints nothing on
  // success.
  EXPECT_EQ(capture.Take(), "");
  // The same three values as with a fetch: skipping the transfer does not skip its progress steps.
  EXPECT_EQ(g_aulProgress, (std::vector<uint32_t>{5, 10, 40}));
  EXPECT_EQ(g_iStops, 1);  // whatever the transfer type
  ASSERT_EQ(g_astWrites.size(), 1u);
  EXPECT_EQ(g_astWrites[0].strDevice, "/dev/mtd1");
  EXPECT_EQ(g_astWrites[0].strImage, m_dir.file("u-boot.bin"));
  EXPECT_EQ(g_astWrites[0].ulLength, 777u);
  EXPECT_EQ(Log().find("loadinging"), std::string::npos);
}

TEST_F(DebugInstallTest, RefusalsAndFailures) {
  // iWriteResult is what the writer hook returns, iResult what the whole flow must return.
  // ulProgress counts the reported values: 0 when the kind is refused at the start, 3 when the
  // flow gets past the fetch stage.
  struct CASE_S {
    const char* pszCase;
    upd::DEBUG_REQUEST_S stReq;
    int iWriteResult;
    int iResult;
    const char* pszConsole;
    size_t ulWrites;
    size_t ulProgress;
  };
  // The table below stores c_str() pointers into this string and strLongDir, so both must live
  // until the loop ends.
  const std::string strDir = m_dir.path().string();
  test::WriteFile(m_dir.file("activex.img"), "web");
  // The write command carries the path as one word of at most 63 characters.
  const std::string strLongDir = strDir + "/" + std::string(64, 'd');
  // The directory and its image really exist, so this case can fail only because of the path's
  // length: the last directory name alone has 64 characters.
  ASSERT_EQ(mkdir(strLongDir.c_str(), 0755), 0);
  test::WriteFile(strLongDir + "/activex.img", "web");
  // clang-format off
  const CASE_S astCases[] = {
      {"config alone", {0x8, 3, "", "", "", strDir.c_str()}, 0, -1,
       "not support this type, please check you param!\n", 0, 0},
      {"missing image file, nothing fetched", {0x1, 3, "", "", "", strDir.c_str()}, 0, -1,
       "update uImage failed.\n", 0, 3},
      {"missing under /tmp without a directory", {0x20, 7, "", "", "", nullptr}, 0, -1,
       "update uImage failed.\n", 0, 3},
      {"image path beyond a command word", {0x20, 3, "", "", "", strLongDir.c_str()}, 0, -1,
       "update uImage failed.\n", 0, 3},
      {"writer fails with its own result", {0x20, 3, "", "", "", strDir.c_str()}, 2, 2,
       "update uImage failed.\n", 1, 3},
  };
  // clang-format on
  for (const CASE_S& stCase : astCases) {
    // SetUp runs once for the whole test, so each case has to clear the records itself.
    g_aulProgress.clear();
    g_astWrites.clear();
    g_iWriteResult = stCase.iWriteResult;
    test::StdoutCapture capture;
    // A failure found by the flow itself gives -1, while the writer's result, 2 in the last case,
    // is passed on unchanged.
    EXPECT_EQ(upd::LoadSingleImageWith(stCase.stReq, *m_pstProfile, m_stEnv), stCase.iResult) << stCase.pszCase;
    EXPECT_EQ(capture.Take(), stCase.pszConsole) << stCase.pszCase;
    EXPECT_EQ(g_astWrites.size(), stCase.ulWrites) << stCase.pszCase;
    EXPECT_EQ(g_aulProgress.size(), stCase.ulProgress) << stCase.pszCase;
  }
}

// The device number depends on the profile and need not equal the slot. Slot 6 is /dev/mtd6 in
// profile 9, but the slave u-boot with slot 10 is /dev/mtd9 in profile 3. Mask 0x600 names both
// slave kernel and slave program, and the kernel wins.
TEST_F(DebugInstallTest, ProfileSlotGivesDeviceAndFlashType) {
  struct CASE_S {
    uint32_t ulProfile;
    uint32_t ulMask;
    const char* pszFile;
    const char* pszDevice;
    uint32_t ulFlashType;
  };
  static const CASE_S astCases[] = {
      {9, 0x20, "activex.img", "/dev/mtd6", upd::FLASH_TYPE_NAND},
      {3, 0x100, "u-boot_slave.bin", "/dev/mtd9", upd::FLASH_TYPE_NOR},
      {3, 0x600, "uImage_slave", "/dev/mtd10", upd::FLASH_TYPE_NOR},
      {7, 0x400, "program_slave.img", "/dev/mtd11", upd::FLASH_TYPE_NAND},
      {10, 0x1, "uImage", "/dev/mtd4", upd::FLASH_TYPE_NOR},
  };
  const std::string strDir = m_dir.path().string();
  for (const CASE_S& stCase : astCases) {
    test::WriteFile(m_dir.file(stCase.pszFile), "image");
    g_astWrites.clear();
    // Each case uses its own profile instead of the one SetUp stored.
    const DEVICE_PROFILE_ENTRY_S* pstEntry = UPDATE_GetDeviceProfile(stCase.ulProfile);
    ASSERT_NE(pstEntry, nullptr);
    upd::DEBUG_REQUEST_S stReq{stCase.ulMask, 3, "", "", "", strDir.c_str()};
    ASSERT_EQ(upd::LoadSingleImageWith(stReq, *pstEntry->pstProfile, m_stEnv), 0) << stCase.pszFile;
    ASSERT_EQ(g_astWrites.size(), 1u);
    EXPECT_EQ(g_astWrites[0].strDevice, stCase.pszDevice) << stCase.pszFile;
    EXPECT_EQ(g_astWrites[0].strImage, m_dir.file(stCase.pszFile));
    EXPECT_EQ(g_astWrites[0].ulFlashType, stCase.ulFlashType) << stCase.pszFile;
  }
}

// An empty file gives 0 and is thereby distinct from a missing one, which gives -1. A directory
// also gives -1, although it exists.
TEST(DebugFileSize, RegularFilesOnly) {
  test::TempDir dir;
  test::WriteFile(dir.file("img"), std::string(5000, 'x'));
  test::WriteFile(dir.file("empty"), "");
  EXPECT_EQ(UPDATE_GetFileSize(dir.file("img").c_str()), 5000);
  EXPECT_EQ(UPDATE_GetFileSize(dir.file("empty").c_str()), 0);
  EXPECT_EQ(UPDATE_GetFileSize(dir.file("none").c_str()), -1);
  EXPECT_EQ(UPDATE_GetFileSize(dir.path().c_str()), -1);
}

}  // namespace
