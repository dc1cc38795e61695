// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fetch/download_stat.h"
#include "test_support.h"

namespace {

// Follows a download's status record, a short text with a state number and a percentage, from its
// writing through its reading to its folding into a progress value. The fixture hands the writers
// an environment that holds the record's path, a removal command and a callback. The callback is a
// plain function, so what it publishes goes into a global vector, which SetUp empties before each
// fixture test. Printed messages are captured around the call and compared whole.
std::vector<uint32_t> g_aulPublished;
void RecordPublish(uint32_t ulValue) { g_aulPublished.push_back(ulValue); }

class DownloadStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_aulPublished.clear();
    m_strStat = m_dir.file("download_stat.log");
    // With -f a missing file is no error, so the command also succeeds before the first record
    // exists.
    m_strRemove = "rm -rf " + m_strStat;
    // The pointers come from c_str() of the two member strings, so both must be set first and stay
    // unchanged while the environment is in use.
    m_stEnv = {m_strStat.c_str(), m_strRemove.c_str(), RecordPublish};
  }
  static DOWNLOAD_STAT_S Record(uint32_t ulStat, uint32_t ulRate) {
    // The braces zero the lengths and names, so a test gives just the two values that show in the
    // record's text.
    DOWNLOAD_STAT_S st{};
    st.ulStat = ulStat;
    st.ulRate = ulRate;
    return st;
  }
  // A path that exists but cannot be opened, even by root: a bound socket.
  std::string Unopenable() {
    std::string strPath = m_dir.file("sock");
    int iFd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un stAddr{};
    stAddr.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path stays terminated.
    strncpy(stAddr.sun_path, strPath.c_str(), sizeof(stAddr.sun_path) - 1);
    EXPECT_EQ(bind(iFd, reinterpret_cast<sockaddr*>(&stAddr), sizeof(stAddr)), 0);
    // Closing the descriptor leaves the bound name in the directory, and open() on a socket's name
    // fails whoever asks.
    close(iFd);
    return strPath;
  }

  test::TempDir m_dir;
  std::string m_strStat;
  std::string m_strRemove;
  DOWNLOAD_ENV_S m_stEnv{};
};

TEST_F(DownloadStatTest, InitResetsTheRecordAndWritesTheFirstRecordAsANewFileOfItsOwn) {
  DOWNLOAD_STAT_S st{};
  // A non-zero pattern in every byte makes a field that the reset leaves out show up in the checks
  // below.
  memset(&st, 0x5a, sizeof(st));
  // A link planted at the name is replaced, and what it points at kept.
  const std::string strVictim = m_dir.file("victim");
  test::WriteFile(strVictim, "Stat:0,DownladRate:100 and more");
  ASSERT_EQ(symlink(strVictim.c_str(), m_strStat.c_str()), 0);
  // With an empty mask the file gets exactly the mode its creator asks for, so the 0644 check
  // tests the code and not the environment. The mask belongs to the whole process and is put back
  // right after the call.
  mode_t old = umask(0);
  int iRet = UPDATE_InitDownloadStatWith(&st, &m_stEnv);
  umask(old);
  ASSERT_EQ(iRet, 0);
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:1,DownladRate:0");
  EXPECT_EQ(test::ReadFile(strVictim), "Stat:0,DownladRate:100 and more");
  struct stat stInfo {};
  // lstat looks at the name itself; stat would follow a surviving link and find the victim, a
  // regular file too.
  ASSERT_EQ(lstat(m_strStat.c_str(), &stInfo), 0);
  EXPECT_TRUE(S_ISREG(stInfo.st_mode));
  EXPECT_EQ(stInfo.st_mode & 07777, 0644u);  // readable by the recorder's other programs, written by us only
  EXPECT_EQ(st.ulStat, DOWNLOAD_STAT_START);
  EXPECT_EQ(st.ulRate, 0u);
  EXPECT_EQ(st.dTotalLen, 0.0);
  EXPECT_EQ(st.dNowLen, 0.0);
  // Comparing the full array, not just the text up to the first NUL, also finds old bytes left
  // behind a terminator.
  EXPECT_EQ(std::string(st.szUrl, sizeof(st.szUrl)), std::string(sizeof(st.szUrl), '\0'));
  EXPECT_EQ(std::string(st.szLocalFile, sizeof(st.szLocalFile)), std::string(sizeof(st.szLocalFile), '\0'));
  // The first record publishes no progress.
  EXPECT_TRUE(g_aulPublished.empty());
}

TEST_F(DownloadStatTest, InitOnAFileThatCannotBeCreatedFails) {
  std::string strMissing = m_dir.file("no/such/dir/stat");
  DOWNLOAD_ENV_S stEnv = {strMissing.c_str(), "true", RecordPublish};
  DOWNLOAD_STAT_S st{};
  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_InitDownloadStatWith(&st, &stEnv), -1);
  EXPECT_EQ(cap.Take(), "failed to open");
}

TEST_F(DownloadStatTest, EveryRecordReplacesThePreviousOneWholeAndPublishesZero) {
  DOWNLOAD_STAT_S st = Record(DOWNLOAD_STAT_DOING, 57);
  ASSERT_EQ(UPDATE_WriteDownloadStatWith(&st, &m_stEnv), 0);
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:0,DownladRate:57");
  // The new text is one character shorter than the last. Written over the old one without cutting
  // it, it would read back as "DownladRate:07".
  st.ulRate = 0;
  ASSERT_EQ(UPDATE_WriteDownloadStatWith(&st, &m_stEnv), 0);
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:0,DownladRate:0");
  st = Record(DOWNLOAD_STAT_FAIL, 100);
  ASSERT_EQ(UPDATE_WriteDownloadStatWith(&st, &m_stEnv), 0);
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:4,DownladRate:100");
  // One publication for each of the three writes, and the value is 0 whatever the rate was (57, 0
  // and 100).
  EXPECT_EQ(g_aulPublished, (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(DownloadStatTest, ARecordThatCannotBeWrittenPublishesNothing) {
  std::string strMissing = m_dir.file("no/such/dir/stat");
  DOWNLOAD_ENV_S stEnv = {strMissing.c_str(), "true", RecordPublish};
  DOWNLOAD_STAT_S st = Record(DOWNLOAD_STAT_DOING, 5);
  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_WriteDownloadStatWith(&st, &stEnv), -1);
  EXPECT_EQ(cap.Take(), "failed to open");
  EXPECT_TRUE(g_aulPublished.empty());
}

TEST_F(DownloadStatTest, AWriterWaitsForAReaderHoldingTheLock) {
  test::WriteFile(m_strStat, "Stat:1,DownladRate:0");
  int iFd = open(m_strStat.c_str(), O_RDONLY);
  ASSERT_GE(iFd, 0);
  // flock locks belong to the open file description, so this one also blocks a writer in the same
  // process that opens the file for itself.
  ASSERT_EQ(flock(iFd, LOCK_EX), 0);
  std::atomic<bool> bDone{false};
  DOWNLOAD_STAT_S st = Record(DOWNLOAD_STAT_DOING, 42);
  std::thread writer([&] {
    EXPECT_EQ(UPDATE_WriteDownloadStatWith(&st, &m_stEnv), 0);
    bDone = true;
  });
  // Gives the writer time to reach the lock. A slow start of the thread cannot fail the test, as
  // the checks below then hold as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Nothing of the new record is visible while the reader holds the lock.
  EXPECT_FALSE(bDone.load());
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:1,DownladRate:0");
  flock(iFd, LOCK_UN);
  close(iFd);
  // The thread uses st and the fixture by reference and must end before they do. The checks since
  // its start are EXPECTs because an early return would destroy a thread not yet joined, which
  // ends the program.
  writer.join();
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:0,DownladRate:42");
}

TEST_F(DownloadStatTest, ReadingTheRecordBack) {
  struct Case {
    const char* pszName;
    const char* pszContent;  // nullptr: no file
    uint32_t ulStat;
    uint32_t ulRate;
  };
  // clang-format off
  const Case aCases[] = {
      {"no file: failed", nullptr, 4, 0},
      {"progress", "Stat:0,DownladRate:57", 0, 57},
      {"set up", "Stat:1,DownladRate:0", 1, 0},
      {"too small", "Stat:2,DownladRate:100", 2, 100},
      {"rate missing", "Stat:2", 2, 0},
      {"empty file", "", 0, 0},
      {"not a record", "garbage", 0, 0},
  };
  // clang-format on
  for (const Case& c : aCases) {
    unlink(m_strStat.c_str());
    if (c.pszContent != nullptr) test::WriteFile(m_strStat, c.pszContent);
    // Neither 77 nor 5 is an expected result in the table, so a row passes just when the call has
    // set both values.
    uint32_t ulRate = 77;
    uint32_t ulStat = 5;
    UPDATE_ReadDownloadStatWith(m_strStat.c_str(), &ulRate, &ulStat);
    EXPECT_EQ(ulStat, c.ulStat) << c.pszName;
    EXPECT_EQ(ulRate, c.ulRate) << c.pszName;
  }
}

TEST_F(DownloadStatTest, AFileThatCannotBeOpenedReportsNothing) {
  std::string strPath = Unopenable();
  uint32_t ulRate = 0;
  uint32_t ulStat = 5;
  test::StdoutCapture cap;
  UPDATE_ReadDownloadStatWith(strPath.c_str(), &ulRate, &ulStat);
  EXPECT_EQ(cap.Take(), "failed to open");
  // A file that exists but cannot be opened leaves the caller's values alone, whereas a missing
  // one gives state 4.
  EXPECT_EQ(ulStat, 5u);
  EXPECT_EQ(ulRate, 0u);
}

TEST_F(DownloadStatTest, FoldingAProgressValueWithTheDownload) {
  struct Case {
    const char* pszName;
    const char* pszContent;  // nullptr: no file
    uint32_t ulValue;
    uint32_t ulExpect;
    const char* pszMessage;
    bool bFileRemoved;
  };
  // States 0 and 1 give the mean of rate and value, rounded down: 57 and 40 make 97, half of which
  // is 48. States 2 and 4 give 101, which lies outside the percent scale and so marks the failure,
  // and the record is removed.
  const Case aCases[] = {
      {"running, halves", "Stat:0,DownladRate:57", 0, 28, "", false},
      {"running, rounds down", "Stat:0,DownladRate:57", 40, 48, "", false},
      {"set up", "Stat:1,DownladRate:0", 0, 0, "", false},
      {"download done, install step", "Stat:0,DownladRate:100", 60, 80, "", false},
      {"download done, end", "Stat:0,DownladRate:100", 100, 100, "", false},
      // The final 100 is folded like every value: a rate below 100 keeps it below.
      {"end with a rate below 100", "Stat:0,DownladRate:57", 100, 78, "", false},
      {"end with a rate of 99", "Stat:0,DownladRate:99", 100, 99, "", false},
      {"end with no rate yet", "Stat:1,DownladRate:0", 100, 50, "", false},
      {"end after a failed download", "Stat:4,DownladRate:100", 100, 101, "Download failed err is[4]", true},
      {"too small fails", "Stat:2,DownladRate:100", 50, 101, "Download failed err is[2]", true},
      {"failed", "Stat:4,DownladRate:30", 0, 101, "Download failed err is[4]", true},
      {"no file", nullptr, 0, 101, "Download failed err is[4]", true},
  };
  for (const Case& c : aCases) {
    unlink(m_strStat.c_str());
    if (c.pszContent != nullptr) test::WriteFile(m_strStat, c.pszContent);
    uint32_t ulValue = c.ulValue;
    test::StdoutCapture cap;
    UPDATE_FoldDownloadRateWith(m_strStat.c_str(), &ulValue);
    EXPECT_EQ(cap.Take(), c.pszMessage) << c.pszName;
    EXPECT_EQ(ulValue, c.ulExpect) << c.pszName;
    // This tests that the file is absent, not that it was deleted, so the row without a file
    // expects true as well.
    EXPECT_EQ(access(m_strStat.c_str(), F_OK) != 0, c.bFileRemoved) << c.pszName;
  }
}

TEST_F(DownloadStatTest, FoldingWithAnUnreadableFileFailsWithStateFive) {
  for (uint32_t ulStart : {10u, 100u}) {  // the final 100 as well
    // Each pass binds the same name, which works because a failed fold removes the file. A socket
    // left from the first pass would make the second bind fail.
    std::string strPath = Unopenable();
    uint32_t ulValue = ulStart;
    test::StdoutCapture cap;
    UPDATE_FoldDownloadRateWith(strPath.c_str(), &ulValue);
    EXPECT_EQ(cap.Take(), "failed to openDownload failed err is[5]") << ulStart;
    EXPECT_EQ(ulValue, 101u) << ulStart;
  }
}

TEST(DownloadRate, PercentOfTheAnnouncedTotal) {
  struct Case {
    double dTotal;
    double dNow;
    // Rounded down: 2 of 3 is 66.7 percent and gives 66, and a transfer one byte short of
    // 268435456 still gives 99.
    uint32_t ulRate;
  };
  // clang-format off
  const Case aCases[] = {
      {0, 0, 0},          {1000, 0, 0},     {1000, 570, 57},   {3, 1, 33},
      {3, 2, 66},         {1000, 1000, 100}, {268435456, 268435455, 99},
      // No total announced (a reply without a length): no share to report.
      {0, 5000, 0},       {-1, 5000, 0},
      // More than announced cannot happen in a sound transfer; stay on the scale.
      {1000, 2000, 100},
  };
  // clang-format on
  for (const Case& c : aCases) {
    EXPECT_EQ(upd::DownloadRate(c.dTotal, c.dNow), c.ulRate) << c.dTotal << " " << c.dNow;
  }
}

}  // namespace
