// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/exec.h"
#include "test_support.h"

namespace {

// Checks the running of external programs, given as a command line to be split or as a ready list
// of words, by the status returned, the message printed and what the child received. Small shell
// scripts written to the fixture's directory serve as the programs. One of them records its
// arguments in a file, which a test reads back after the call; if that file was removed before the
// call, its absence shows that nothing was started.
class ExecTest : public ::testing::Test {
 protected:
  // A shell script in the temporary directory; returns its path.
  std::string Script(const std::string& strName, const std::string& strBody) {
    std::string strPath = m_dir.file(strName);
    test::WriteFile(strPath, "#!/bin/sh\n" + strBody + "\n");
    // The kernel runs a script only with its execute bit set; the "not executable" case below
    // relies on a file without it.
    chmod(strPath.c_str(), 0755);
    return strPath;
  }
  // A script that writes each argument on a line of its own to "args".
  std::string ArgsRecorder() { return Script("rec", "printf '%s\\n' \"$@\" > " + m_dir.file("args")); }
  std::string RecordedArgs() { return test::ReadFile(m_dir.file("args")); }

  test::TempDir m_dir;
};

TEST_F(ExecTest, ExitStatusesAndSignals) {
  struct Case {
    const char* pszName;
    std::string strBody;
    int iExpect;
    std::string strMessagePart;
  };
  // Status 255 stays 255 and is kept apart from -1, which stands for a child ended by a signal.
  const std::vector<Case> aCases = {
      {"success", "exit 0", 0, ""},
      {"status 3", "exit 3", 3, ""},
      {"status 255", "exit 255", 255, ""},
      {"killed", "kill -9 $$", -1, " killed by signal 9\n"},
  };
  for (const Case& c : aCases) {
    std::string strProg = Script("s", c.strBody);
    test::StdoutCapture cap;
    EXPECT_EQ(UPDATE_ExecCmd({strProg.c_str()}), c.iExpect) << c.pszName;
    std::string strOut = cap.Take();
    // An empty part asks for no output at all. It needs its own branch, because searching for an
    // empty text succeeds in any output.
    if (c.strMessagePart.empty()) {
      EXPECT_EQ(strOut, "") << c.pszName;
    } else {
      EXPECT_NE(strOut.find(c.strMessagePart), std::string::npos) << c.pszName << ": " << strOut;
    }
  }
}

TEST_F(ExecTest, ProgramThatCannotStartGivesOne) {
  struct Case {
    const char* pszName;
    std::string strLine;
  };
  std::string strNotExec = m_dir.file("plain");
  test::WriteFile(strNotExec, "data");
  const Case aCases[] = {
      {"missing", m_dir.file("nope")},
      {"not executable", strNotExec},
      {"blank line", "   \t "},
      {"relative name not searched in PATH", "true"},
  };
  for (const Case& c : aCases) {
    test::StdoutCapture cap;
    // A program that itself exits with 1 gives the same value, so the message is what tells the
    // two apart. For "true" the 1 also proves that PATH was not searched, as the real program
    // would give 0.
    EXPECT_EQ(UPDATE_ExecCmd(c.strLine.c_str()), 1) << c.pszName;
    EXPECT_EQ(cap.Take().rfind("Failed to exe cmd ", 0), 0u) << c.pszName;
  }
}

TEST_F(ExecTest, CommandLineLengthLimit) {
  std::string strRec = ArgsRecorder();
  // Pad with words of 63 characters to exactly 511 characters in all.
  std::string strLine = strRec;
  while (strLine.size() + 64 <= 511) strLine += " " + std::string(63, 'w');
  // The loop ends at 448 characters or more, so this last word has at most 62 and stays within the
  // limit for a single word.
  strLine += " " + std::string(511 - strLine.size() - 1, 'z');
  ASSERT_EQ(strLine.size(), 511u);
  EXPECT_EQ(UPDATE_ExecCmd(strLine.c_str()), 0);
  EXPECT_FALSE(RecordedArgs().empty());

  // Removes the arguments of the run above, which would otherwise look like a start of the refused
  // command.
  unlink(m_dir.file("args").c_str());
  strLine += "z";
  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_ExecCmd(strLine.c_str()), -1);
  EXPECT_EQ(cap.Take(), "Invalid argument: cmd len 512\n");
  EXPECT_EQ(RecordedArgs(), "");  // nothing was started

  // A list counts its words joined by single spaces.
  std::vector<std::string> words(1, strRec);
  while (true) {
    size_t ulLen = 0;
    for (auto& w : words) ulLen += w.size() + 1;
    if (ulLen - 1 >= 512) break;
    // ulLen counts a blank after every word, one more than the joined length. At 500 the joined
    // text has 499 characters, and a word of 12 with its blank brings it to exactly 512.
    words.push_back(std::string(std::min<size_t>(63, 512 - ulLen), 'x'));
  }
  std::vector<const char*> ptrs;
  ptrs.reserve(words.size());
  // Pointers are taken once the list is complete, because a growing vector moves its strings and
  // would leave them dangling.
  for (auto& w : words) ptrs.push_back(w.c_str());
  test::StdoutCapture cap2;
  EXPECT_EQ(UPDATE_ExecCmd(std::span<const char* const>(ptrs)), -1);
  EXPECT_EQ(cap2.Take(), "Invalid argument: cmd len 512\n");
}

TEST_F(ExecTest, WordCountAndWordLengthLimits) {
  std::string strRec = ArgsRecorder();
  struct Case {
    const char* pszName;
    int iWords;  // words including the program
    size_t ulLastLen;
    int iExpect;
    const char* pszMessage;
  };
  // The message gives the refused word's position, counted from 0 at the program, and its length:
  // the 31st word is number 30, the third is number 2.
  const Case aCases[] = {
      {"30 words", 30, 1, 0, ""},
      {"31 words", 31, 2, -1, "Invalid argument: arg num 30 arg len 2\n"},
      {"word of 63", 3, 63, 0, ""},
      {"word of 64", 3, 64, -1, "Invalid argument: arg num 2 arg len 64\n"},
  };
  for (const Case& c : aCases) {
    std::string strLine = strRec;
    for (int i = 1; i < c.iWords - 1; ++i) strLine += " a";
    strLine += " " + std::string(c.ulLastLen, 'q');
    test::StdoutCapture cap;
    EXPECT_EQ(UPDATE_ExecCmd(strLine.c_str()), c.iExpect) << c.pszName;
    EXPECT_EQ(cap.Take(), c.pszMessage) << c.pszName;
  }
}

TEST_F(ExecTest, SplittingAndWordLists) {
  std::string strRec = ArgsRecorder();
  // Quotes and backslashes do not group or escape.
  std::string strLine = "  " + strRec + "\t\"a b\"  c\\ d  ";
  EXPECT_EQ(UPDATE_ExecCmd(strLine.c_str()), 0);
  EXPECT_EQ(RecordedArgs(), "\"a\nb\"\nc\\\nd\n");
  // A list reaches the program word for word, blanks and metacharacters kept.
  EXPECT_EQ(UPDATE_ExecCmd({strRec.c_str(), "pass word;$(x)", "`y` *"}), 0);
  EXPECT_EQ(RecordedArgs(), "pass word;$(x)\n`y` *\n");
}

TEST_F(ExecTest, StoppedAndContinuedChildIsWaitedFor) {
  std::string strPidFile = m_dir.file("pid");
  // The number is written under another name and then renamed, so the resumer never reads half of
  // it. The sleep after the stop keeps the child alive long enough for its continuing to be
  // noticed before it exits.
  std::string strProg = Script("stopper", "echo $$ > " + strPidFile + ".tmp; mv " + strPidFile + ".tmp " + strPidFile +
                                              "; kill -STOP $$; sleep 0.3; exit 4");
  std::thread resumer([&] {
    for (int i = 0; i < 500; ++i) {
      std::string strPid = test::ReadFile(strPidFile);
      if (!strPid.empty()) {
        pid_t pid = std::stoi(strPid);
        // The file appears shortly before the script stops itself. A SIGCONT sent too early would
        // have no effect, and the script would then stay stopped for good.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(pid, SIGCONT);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  test::StdoutCapture cap;
  int iRet = UPDATE_ExecCmd({strProg.c_str()});
  resumer.join();
  std::string strOut = cap.Take();
  EXPECT_EQ(iRet, 4);
  EXPECT_NE(strOut.find(" stopped by signal 19\n"), std::string::npos) << strOut;
  EXPECT_NE(strOut.find(" continued by signal\n"), std::string::npos) << strOut;
}

TEST_F(ExecTest, OutputRedirection) {
  std::string strProg = Script("both", "echo out; echo err >&2");
  std::string strOutFile = m_dir.file("o");
  std::string strErrFile = m_dir.file("e");
  int iOut = open(strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int iErr = open(strErrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  upd::EXEC_IO_S stIo{iOut, iErr};
  EXPECT_EQ(UPDATE_ExecCmd({strProg.c_str()}, &stIo), 0);
  // The descriptors remain the caller's after the call, which is why they are closed here.
  close(iOut);
  close(iErr);
  EXPECT_EQ(test::ReadFile(strOutFile), "out\n");
  EXPECT_EQ(test::ReadFile(strErrFile), "err\n");
}

TEST_F(ExecTest, RunShellStatusMapping) {
  struct Case {
    const char* pszCmd;
    int iExpect;
  };
  // "true" works here because a shell looks it up, and $$ is that shell, so the kill ends the very
  // process whose status is mapped.
  const Case aCases[] = {{"true", 0}, {"exit 3", 3}, {"kill -9 $$", -1}, {"exit 255", 255}};
  for (const Case& c : aCases) EXPECT_EQ(UPDATE_RunShell(c.pszCmd), c.iExpect) << c.pszCmd;
}

}  // namespace
