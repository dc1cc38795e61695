// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "test_support.h"

namespace {

// Checks where log messages go and how they are laid out, in the log file and on standard output.
// A test opens a log in its own temporary directory with OpenLogWith, writes through UPDATE_Log or
// the macros, closes the log and reads the file back. The open log is shared by the whole process,
// so TearDown closes it even when an assertion ends a test early.
class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { upd::CloseLog(); }
  test::TempDir m_dir;
};

TEST_F(LogTest, DatedLineNamesModuleAndLine) {
  std::string strLog = m_dir.file("update.log");
  upd::OpenLogWith(strLog.c_str());
  UPDATE_Log(upd::kLogFile, "ver_cmp", 321, "value %d of %s", 7, "x");
  upd::CloseLog();
  // regex_match has to cover the whole file, so this also proves that there is one line and that
  // the logger added the line break the message lacks.
  EXPECT_TRUE(std::regex_match(test::ReadFile(strLog),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[ver_cmp 321\]value 7 of x\n)")))
      << test::ReadFile(strLog);
}

TEST_F(LogTest, VariantsReachTheirDestinations) {
  struct Case {
    const char* pszName;
    unsigned uFlags;
    bool bInLog;
    bool bOnConsole;
  };
  const Case aCases[] = {
      {"echo", upd::kLogEcho, true, true},
      {"log only", upd::kLogFile, true, false},
      {"console only", upd::kLogConsole, false, true},
  };
  for (const Case& c : aCases) {
    // Each case gets its own file, because logs are appended to and an earlier message must not be
    // mistaken for this one.
    std::string strLog = m_dir.file(std::string(c.pszName) + ".log");
    upd::OpenLogWith(strLog.c_str());
    test::StdoutCapture cap;
    UPDATE_Log(c.uFlags, "update", 1, "msg-%s", c.pszName);
    std::string strOut = cap.Take();
    upd::CloseLog();
    std::string strExpect = std::string("msg-") + c.pszName;
    EXPECT_EQ(test::ReadFile(strLog).find(strExpect) != std::string::npos, c.bInLog) << c.pszName;
    // The console text is compared exactly: it carries the message without the date and module
    // prefix.
    EXPECT_EQ(strOut, c.bOnConsole ? strExpect + "\n" : "") << c.pszName;
  }
}

TEST_F(LogTest, MessageWithoutLineBreakContinuesTheLine) {
  std::string strLog = m_dir.file("update.log");
  upd::OpenLogWith(strLog.c_str());
  test::StdoutCapture cap;
  UPD_LOG_ECHO_NONL("update", "Update success. System reboot now...");
  UPD_LOG_ECHO("update", "next");
  EXPECT_EQ(cap.Take(), "Update success. System reboot now...next\n");
  upd::CloseLog();
  std::string strText = test::ReadFile(strLog);
  EXPECT_EQ(std::count(strText.begin(), strText.end(), '\n'), 1);
  // In the file the second message still gets its own date prefix, in the middle of the line the
  // first one left open.
  EXPECT_TRUE(std::regex_search(strText, std::regex(R"(reboot now\.\.\.\d{4}-\d{2}-\d{2} )"))) << strText;
}

TEST_F(LogTest, ClosedOrUnwritableLogLeavesEachMessageOnConsoleOnce) {
  // Opening a path inside a missing directory fails like an unwritable log.
  std::string strBad = m_dir.file("missing/update.log");
  // Capturing starts before the open, since the failed open itself prints the first expected line.
  test::StdoutCapture cap;
  upd::OpenLogWith(strBad.c_str());
  EXPECT_FALSE(upd::IsLogOpen());
  UPD_LOG_ECHO("update", "shown");
  // With no log open, a message meant for the file alone is lost and does not fall back to the
  // console.
  UPD_LOG_ONLY("update", "dropped");
  UPD_PRINT("update", "printed");
  EXPECT_EQ(cap.Take(), "Open log file " + strBad + " failed\nshown\nprinted\n");
}

TEST_F(LogTest, ReopeningAppendsAndKeepsEarlierLines) {
  std::string strLog = m_dir.file("update.log");
  for (int iJob = 0; iJob < 2; ++iJob) {
    upd::OpenLogWith(strLog.c_str());
    UPD_LOG_ONLY("update", "job %d", iJob);
    upd::CloseLog();
  }
  std::string strText = test::ReadFile(strLog);
  // The leading bracket ends the prefix and the line break ends the message, so a whole entry is
  // matched.
  EXPECT_NE(strText.find("]job 0\n"), std::string::npos);
  EXPECT_NE(strText.find("]job 1\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  std::string strLog = m_dir.file("update.log");
  upd::OpenLogWith(strLog.c_str());
  constexpr int kLines = 2000;
  auto writer = [](char cFill) {
    // Long bodies of one repeated letter make a mix of the two writers visible.
    std::string strBody(200, cFill);
    for (int i = 0; i < kLines; ++i) UPD_LOG_ONLY("update", "%s", strBody.c_str());
  };
  std::thread t1(writer, 'a');
  std::thread t2(writer, 'b');
  // Both writers must be finished before the log is closed under them.
  t1.join();
  t2.join();
  upd::CloseLog();
  std::istringstream in(test::ReadFile(strLog));
  std::string strLine;
  int iCount = 0;
  const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[update \d+\](a{200}|b{200}))");
  while (std::getline(in, strLine)) {
    // The alternation accepts 200 of one letter or 200 of the other, never a blend. ASSERT stops
    // at the first bad line, so a failure does not print thousands of them.
    ASSERT_TRUE(std::regex_match(strLine, kLine)) << strLine.substr(0, 80);
    ++iCount;
  }
  // Without the count, lost lines would go unnoticed: 2 * 2000 = 4000 are expected.
  EXPECT_EQ(iCount, 2 * kLines);
}

}  // namespace
