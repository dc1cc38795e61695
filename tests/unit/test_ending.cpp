// SPDX-License-Identifier: Apache-2.0
// The job's ending: the answer reader on pipes, the confirmation through a
// pseudo-terminal, the results report, the update record and the reboot
// sequence towards a child process.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "app/ending.h"
#include "flash/profile.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

// Feeds the bytes through a pipe (then its end) and returns answer and echo.
std::pair<std::string, std::string> ReadAnswer(const std::string& strInput) {
  int aiPipe[2];
  EXPECT_EQ(pipe(aiPipe), 0);
  // The whole input is written before anyone reads, so it must fit into the pipe's buffer. The
  // longest one here has 601 bytes.
  EXPECT_EQ(write(aiPipe[1], strInput.data(), strInput.size()), static_cast<ssize_t>(strInput.size()));
  // Without this close the reader would wait forever on an input that has no carriage return.
  close(aiPipe[1]);
  char* pszEcho = nullptr;
  size_t ulEcho = 0;
  FILE* pEcho = open_memstream(&pszEcho, &ulEcho);
  char szAnswer[upd::kAnswerSize];
  // The filling holds no NUL, so the terminator that strlen finds below has to come from the
  // reader.
  memset(szAnswer, 'X', sizeof(szAnswer));
  UPDATE_ReadLineWith(aiPipe[0], pEcho, szAnswer);
  close(aiPipe[0]);
  // The memory stream's pointer and size are valid only after a flush or close, so the echo is
  // copied after this line. The buffer then belongs to the caller and is freed by hand.
  fclose(pEcho);
  std::string strEcho(pszEcho, ulEcho);
  free(pszEcho);
  EXPECT_LT(strlen(szAnswer), upd::kAnswerSize);
  return {szAnswer, strEcho};
}

TEST(ReadLine, EditingKeysAndLimits) {
  struct Case {
    const char* pszName;
    std::string strInput;
    std::string strAnswer;
    std::string strEcho;
  };
  // An erased character is echoed as backspace, blank, backspace, so "ye" and two erasures show as
  // "ye" and two such triples. After an escape the next letter from A to D is dropped even when an
  // x comes between, and the x is kept. In the last row 600 characters are sent, and those after
  // the 511th are neither stored nor echoed.
  const Case aCases[] = {
      {"letter", "y\r", "y", "y"},
      {"capital kept as typed", "Y\r", "Y", "Y"},
      {"backspaces edit", "ye\b\by\r", "y", "ye\b \b\b \by"},
      {"backspace on empty is ignored", "\bab\r", "ab", "ab"},
      {"arrow key swallowed", "\x1b[Ay\r", "y", "y"},
      {"escape remembered across other characters",
       "\x1b"
       "x[B\r",
       "x", "x"},
      {"letters A..D without escape are stored", "ABCD\r", "ABCD", "ABCD"},
      {"bracket is never stored", "a[b\r", "ab", "ab"},
      {"controls and DEL ignored", "a\x01\x7f\tb\n\r", "ab", "ab"},
      {"end of input ends the answer", "no cr", "no cr", "no cr"},
      {"carriage return ends reading", "y\rmore", "y", "y"},
      {"511 characters kept", std::string(600, 'z') + "\r", std::string(511, 'z'), std::string(511, 'z')},
  };
  for (const Case& c : aCases) {
    auto [strAnswer, strEcho] = ReadAnswer(c.strInput);
    EXPECT_EQ(strAnswer, c.strAnswer) << c.pszName;
    EXPECT_EQ(strEcho, c.strEcho) << c.pszName;
  }
}

// A pseudo-terminal pair; the confirmation runs on the slave side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&m_iMaster, &m_iSlave, nullptr, nullptr, nullptr), 0);
    // Taken before any confirmation touches the terminal; SettingsRestored compares against it.
    ASSERT_EQ(tcgetattr(m_iSlave, &m_stBefore), 0);
  }
  void TearDown() override {
    close(m_iMaster);
    close(m_iSlave);
  }
  // Runs the confirmation, types the input once the terminal is raw, and
  // returns the result; m_strOutput gets what the terminal showed.
  int Confirm(const std::string& strInput) {
    // The stream gets a duplicate, so its fclose leaves m_iSlave open for the later settings check
    // and for the next call.
    FILE* pOut = fdopen(dup(m_iSlave), "w");
    // The confirmation is expected to give 0 or -1, so -2 would show that no result was stored.
    int iResult = -2;
    // The confirmation blocks until it has its answer, so it runs in a thread of its own while
    // this one does the typing.
    std::thread worker([&] { iResult = UPDATE_ConfirmUbootWith(m_iSlave, pOut); });
    // Bytes typed earlier would meet the terminal's own echo and line editing, and the echo
    // compared later would no longer be the reader's alone.
    WaitForRawMode();
    EXPECT_EQ(write(m_iMaster, strInput.data(), strInput.size()), static_cast<ssize_t>(strInput.size()));
    worker.join();
    fclose(pOut);
    m_strOutput = Drain();
    return iResult;
  }
  void WaitForRawMode() const {
    // Cleared canonical mode is the sign to type. The wait is up to 500 times 2 ms, about a
    // second; after that the failure is recorded but Confirm still types, so that the worker can
    // end.
    for (int i = 0; i < 500; ++i) {
      struct termios st {};
      tcgetattr(m_iSlave, &st);
      if (!(st.c_lflag & ICANON)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the terminal never became raw";
  }
  std::string Drain() {
    std::string strOut;
    char acBuf[512];
    struct pollfd stPoll {
      m_iMaster, POLLIN, 0
    };
    // The slave side stays open, so there is no end of file to wait for; 50 ms of silence count as
    // the end of the output.
    while (poll(&stPoll, 1, 50) > 0) {
      ssize_t lRet = read(m_iMaster, acBuf, sizeof(acBuf));
      if (lRet <= 0) break;
      strOut.append(acBuf, static_cast<size_t>(lRet));
    }
    return strOut;
  }
  bool SettingsRestored() {
    struct termios stAfter {};
    tcgetattr(m_iSlave, &stAfter);
    // Field by field: the structure's padding holds no setting.
    return stAfter.c_iflag == m_stBefore.c_iflag && stAfter.c_oflag == m_stBefore.c_oflag &&
           stAfter.c_cflag == m_stBefore.c_cflag && stAfter.c_lflag == m_stBefore.c_lflag &&
           memcmp(stAfter.c_cc, m_stBefore.c_cc, sizeof(stAfter.c_cc)) == 0 &&
           cfgetispeed(&stAfter) == cfgetispeed(&m_stBefore) && cfgetospeed(&stAfter) == cfgetospeed(&m_stBefore);
  }

  // TearDown also runs after a failed SetUp, and closing -1 then just returns an error.
  int m_iMaster = -1;
  int m_iSlave = -1;
  struct termios m_stBefore {};
  std::string m_strOutput;
};

TEST_F(PtyTest, AnswersConfirmOrRefuseAndTerminalIsRestored) {
  struct Case {
    const char* pszInput;
    int iExpect;
    const char* pszEcho;
  };
  // "yes" confirms like "y", while a capital Y and an empty answer refuse. In the last row the x
  // is erased and the arrow key swallowed, which leaves "y".
  for (const Case& c : {Case{"y\r", 0, "y"}, Case{"yes\r", 0, "yes"}, Case{"n\r", -1, "n"}, Case{"Y\r", -1, "Y"},
                        Case{"\r", -1, ""}, Case{"x\b\x1b[Dy\r", 0, "x\b \by"}}) {
    EXPECT_EQ(Confirm(c.pszInput), c.iExpect) << c.pszInput;
    // The next pass depends on this too: on a terminal left raw, the wait for raw mode would
    // return before the new confirmation had set it.
    EXPECT_TRUE(SettingsRestored()) << c.pszInput;
    // The prompt, then the reader's own echo once (the terminal echo is off).
    const std::string strPrompt = "please confirm (y/n):";
    size_t ulAt = m_strOutput.find(strPrompt);
    ASSERT_NE(ulAt, std::string::npos) << m_strOutput;
    // The comparison runs to the end of the output, so nothing may follow the echo, not even a
    // line break. The warning checked below must therefore come before the prompt.
    EXPECT_EQ(m_strOutput.substr(ulAt + strPrompt.size()), c.pszEcho) << c.pszInput;
    EXPECT_NE(m_strOutput.find("please make sure the device will not be powered off or rebooted while updating!"),
              std::string::npos);
  }
}

TEST(Confirm, NotATerminalLogsBothSettingsFailuresAndStillReads) {
  test::TempDir dir;
  upd::OpenLogWith(dir.file("update.log").c_str());
  int aiPipe[2];
  ASSERT_EQ(pipe(aiPipe), 0);
  ASSERT_EQ(write(aiPipe[1], "y\r", 2), 2);
  FILE* pOut = fopen("/dev/null", "w");
  // Terminal settings cannot be read or set on a pipe, yet the answer still counts. The write end
  // is open during the call, so it is the carriage return that ends the reading.
  EXPECT_EQ(UPDATE_ConfirmUbootWith(aiPipe[0], pOut), 0);
  fclose(pOut);
  close(aiPipe[0]);
  close(aiPipe[1]);
  upd::CloseLog();
  std::string strLog = test::ReadFile(dir.file("update.log"));
  EXPECT_NE(strLog.find("]Set Attributes First Failed!\n"), std::string::npos);
  EXPECT_NE(strLog.find("]Set Attributes Second Failed!\n"), std::string::npos);
}

TEST(ReportResult, KindsInBitOrderOrAllOrNothing) {
  ASSERT_EQ(UPDATE_InitDeviceProfile(), 0);
  // The complete set depends on the device's support mask, so it is computed from the profile,
  // which has to be initialised first.
  const uint32_t ulComplete = upd::Profile()->ulSupportMask & 0x8a3;
  struct Case {
    uint32_t ulType;
    std::string strExpect;
  };
  // Lines follow the bits from low to high: 0x004, 0x010 and 0x400 give uboot, bootlogo and
  // slave_program. Of the bits in 0x0e3, only 0x040 has no line in the rows above it, and with it
  // present the others stay silent too.
  const Case aCases[] = {
      {ulComplete, "update all success!\n"},
      {0x003, "update uImage success!\nupdate program success!\n"},
      {0x004 | 0x010 | 0x400, "update uboot success!\nupdate bootlogo success!\nupdate slave_program success!\n"},
      {0x008 | 0x020 | 0x080 | 0x100 | 0x200,
       "update config success!\nupdate activex success!\nupdate oem success!\nupdate slave_uboot success!\n"
       "update slave_kernel success!\n"},
      {0x0e3, ""},  // with the Update.bin bit the package's tool reported
      {0x800, ""},
  };
  for (const Case& c : aCases) {
    UPDATE_PARA_S stPara{};
    stPara.UpdateType = static_cast<uint16_t>(c.ulType);
    test::StdoutCapture capture;
    UPDATE_ReportResult(&stPara);
    EXPECT_EQ(capture.Take(), c.strExpect) << std::hex << c.ulType;
  }
  EXPECT_TRUE(upd::IsCompleteRequest(ulComplete));
  EXPECT_FALSE(upd::IsCompleteRequest(0x002));
}

TEST(UpdateRecord, ThreeLinesReplacedEachTime) {
  test::TempDir dir;
  std::string strVersion = dir.file("version");
  test::WriteFile(strVersion, "INN: 6.1.0.3\n");
  char szHead[256] = {};
  strcpy(szHead, "6.2.0.17");  // field 0 of the head text after the validity check split it
  std::string strRecord = dir.file("update_record.log");
  upd::WriteUpdateRecordWith(strRecord.c_str(), strVersion.c_str(), szHead);
  // The second call shows replacement. Had it appended, the text after the first two lines would
  // hold four line breaks, not one.
  upd::WriteUpdateRecordWith(strRecord.c_str(), strVersion.c_str(), szHead);
  std::string strText = test::ReadFile(strRecord);
  const std::string strStart = "Previous Verion: 6.1.0.3\nUpgraded Verion: 6.2.0.17\n";
  ASSERT_EQ(strText.compare(0, strStart.size(), strStart), 0) << strText;
  // The date depends on the clock, so it is checked just for being a single line that is not
  // empty.
  std::string strDate = strText.substr(strStart.size());
  EXPECT_FALSE(strDate.empty());
  EXPECT_EQ(std::count(strDate.begin(), strDate.end(), '\n'), 1) << "one date line: " << strText;

  // No version file: "Unknown"; a head area without any NUL is cut at 255.
  memset(szHead, 'v', sizeof(szHead));
  upd::WriteUpdateRecordWith(strRecord.c_str(), dir.file("none").c_str(), szHead);
  strText = test::ReadFile(strRecord);
  // rfind with position 0 can match at the start only, which makes it a prefix test that leaves
  // the date line open.
  EXPECT_EQ(strText.rfind("Previous Verion: Unknown\nUpgraded Verion: " + std::string(255, 'v') + "\n", 0), 0u);

  // A version file without an "INN:" line (or an empty one) keeps "Unknown" too.
  strcpy(szHead, "6.2.0.17");
  for (const char* pszVersion : {"PUB:B0122P14\nNEW:B0122P14\nBUILD:2016-03-21 10:20:30\n", ""}) {
    test::WriteFile(strVersion, pszVersion);
    upd::WriteUpdateRecordWith(strRecord.c_str(), strVersion.c_str(), szHead);
    strText = test::ReadFile(strRecord);
    EXPECT_EQ(strText.rfind("Previous Verion: Unknown\nUpgraded Verion: 6.2.0.17\n", 0), 0u) << pszVersion;
  }

  test::StdoutCapture capture;
  std::string strBad = dir.file("no/such/record");
  upd::WriteUpdateRecordWith(strBad.c_str(), strVersion.c_str(), szHead);
  EXPECT_NE(capture.Take().find("Open recent update log file " + strBad + " failed\n"), std::string::npos);
}

TEST(Reboot, SignalsThenWritesTheResetFile) {
  test::TempDir dir;
  std::string strReset = dir.file("rmc_test");
  test::WriteFile(strReset, "");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child sleeps until a signal ends it. _exit keeps it from running the test program's exit
  // handlers or flushing output buffers copied by fork.
  if (pid == 0) {
    pause();
    _exit(0);
  }
  const uint32_t aulDelays[] = {1, 1, 1};
  UPDATE_RebootWith(pid, aulDelays, 3, strReset.c_str());
  int iStatus = 0;
  // The child is reaped only after the sequence, so its process number cannot pass to another
  // process in between. The status names the signal that ended it.
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGTERM);
  EXPECT_EQ(test::ReadFile(strReset), "r");
  // A missing reset file is not created.
  UPDATE_RebootWith(pid, aulDelays, 0, dir.file("absent").c_str());
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
}

}  // namespace
