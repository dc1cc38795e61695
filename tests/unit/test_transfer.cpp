// SPDX-License-Identifier: Apache-2.0
// The transfer front end without the device's clients: the client command
// words, the masked command log, the retry loop against a stand-in client
// script, and reading the head and list of local packages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fetch/transfer.h"
#include "job/request.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "test_support.h"

namespace {

// Copies the argument words into strings for comparison and checks the shape of the array on the
// way. It returns a value, so only EXPECT checks can be used here; an ASSERT needs a void
// function.
std::vector<std::string> Words(const upd::TRANSFER_CMD_S& stCmd) {
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(stCmd.iCount));
  for (int i = 0; i < stCmd.iCount; ++i) words.emplace_back(stCmd.apszArgv[i]);
  // The slot after the last word must be null, as the exec family of calls finds the end of the
  // arguments by it.
  EXPECT_EQ(stCmd.apszArgv[stCmd.iCount], nullptr);
  return words;
}

TEST(TransferCmd, ClientWordsInOrderAndPasswordMaskedInLog) {
  upd::TRANSFER_CMD_S stCmd{};
  // The braces hold server, user, password, remote name and local name in that order. TFTP has no
  // use for user and password, so they are empty and must not appear as empty words.
  upd::BuildTftpCmd("tftp", {"10.0.0.2", "", "", "dir/Program.bin", "/tmp/Program.bin"}, &stCmd);
  EXPECT_EQ(Words(stCmd), (std::vector<std::string>{"tftp", "-g", "-r", "dir/Program.bin", "-l", "/tmp/Program.bin",
                                                    "10.0.0.2", "-b", "8192"}));
  EXPECT_EQ(upd::JoinMasked(stCmd), "tftp -g -r dir/Program.bin -l /tmp/Program.bin 10.0.0.2 -b 8192");

  // The same struct is filled again: eight words after nine show that a builder starts from the
  // first slot and ends the list anew. The blank, ";" and "$" must stay inside one word.
  upd::BuildFtpCmd("ftpget", {"10.0.0.3", "admin", "se cret;$x", "Program.bin", "/tmp/Program.bin"}, &stCmd);
  // The local name comes before the remote one here, the reverse of the TFTP order above.
  EXPECT_EQ(Words(stCmd), (std::vector<std::string>{"ftpget", "-u", "admin", "-p", "se cret;$x", "10.0.0.3",
                                                    "/tmp/Program.bin", "Program.bin"}));
  // Six asterisks stand for a ten-character password, so the mask does not follow its length.
  EXPECT_EQ(upd::JoinMasked(stCmd), "ftpget -u admin -p ****** 10.0.0.3 /tmp/Program.bin Program.bin");
}

// Gives each test a log and a directory of its own. The log is opened in SetUp and closed in
// TearDown, which runs before m_dir is destroyed, so the log file is never open when its directory
// goes.
class TransferRunTest : public ::testing::Test {
 protected:
  void SetUp() override { upd::OpenLogWith(Log().c_str()); }
  // A test that closes the log itself to read it gets a second close here, which has to be
  // harmless.
  void TearDown() override { upd::CloseLog(); }
  std::string Log() const { return m_dir.file("update.log"); }
  std::string ErrLog() const { return m_dir.file("client.err"); }
  // A stand-in client: records its arguments one a line, writes to standard
  // error, and fails until its attempt number reaches iSucceedAt (0: never).
  // clang-format off
  std::string Client(int iSucceedAt) {
    // Every attempt is a new process, so the attempt number is kept in the file "count" and starts
    // at 1. The exit status is that of the last test in the script: with iSucceedAt 2 the first
    // run fails and the second succeeds, while 0 is never equal to n.
    std::string strPath = m_dir.file("client");
    test::WriteFile(strPath, "#!/bin/sh\n"
                             "n=$(cat " + m_dir.file("count") + " 2>/dev/null || echo 0); n=$((n+1))\n"
                             "echo $n > " + m_dir.file("count") + "\n"
                             "printf '%s\\n' \"$@\" > " + m_dir.file("args") + "\n"
                             "echo \"attempt $n\" >&2\n"
                             "[ $n -eq " + std::to_string(iSucceedAt) + " ]\n");
    // The script is started as a program, so it needs the execute bit, which a plainly written
    // file lacks.
    chmod(strPath.c_str(), 0755);
    return strPath;
  }
  // clang-format on
  int Attempts() const { return std::stoi(test::ReadFile(m_dir.file("count"))); }

  // A new fixture object is made for each test, so the count file is absent at the start and
  // attempts are not carried over.
  test::TempDir m_dir;
};

TEST_F(TransferRunTest, EveryAttemptFailsThenFailure) {
  // The shipped policy.
  EXPECT_EQ(upd::kTransferAttempts, 3);
  EXPECT_EQ(upd::kTransferPauseMs, 1000u);
  // Attempt number 0 does not occur, so this client fails every time.
  std::string strClient = Client(0);
  upd::TRANSFER_CMD_S stCmd{};
  // Blanks and ";" keep the password from turning up by chance in a temporary name.
  upd::BuildFtpCmd(strClient.c_str(), {"10.0.0.3", "u", "p w;1", "Program.bin", "/tmp/Program.bin"}, &stCmd);
  test::StdoutCapture capture;
  // The closing 1 does not limit the attempts: the count below is still kTransferAttempts.
  EXPECT_EQ(upd::RunTransfer(stCmd, m_dir.file("Program.bin").c_str(), ErrLog().c_str(), 1), -1);
  // Both messages are printed once for the whole run, not once per attempt.
  EXPECT_EQ(capture.Take(), "loading Program.bin....\nload bin file failed! please try again!\n");
  EXPECT_EQ(Attempts(), upd::kTransferAttempts);
  std::string strErrors;
  for (int n = 1; n <= upd::kTransferAttempts; ++n) strErrors += "attempt " + std::to_string(n) + "\n";
  EXPECT_EQ(test::ReadFile(ErrLog()), strErrors);  // appended, not replaced
  // Closed before reading, so the checks do not depend on when log lines are flushed.
  upd::CloseLog();
  std::string strLog = test::ReadFile(Log());
  // The "]" ties the text to the start of a message, straight after the log prefix.
  EXPECT_NE(strLog.find("]loading cmd: " + strClient + " -u u -p ****** 10.0.0.3"), std::string::npos);
  EXPECT_EQ(strLog.find("p w;1"), std::string::npos) << "the password never reaches the log";
}

TEST_F(TransferRunTest, SecondAttemptSucceedsWithOperandsIntact) {
  std::string strClient = Client(2);
  // A shell would split this name at the blank, run "touch x" and end the command at ";". It must
  // reach the client as one unchanged word.
  const std::string strName = "my dir/$(touch x);Program.bin";
  upd::TRANSFER_CMD_S stCmd{};
  upd::BuildTftpCmd(strClient.c_str(), {"10.0.0.2", "", "", strName.c_str(), "/tmp/Program.bin"}, &stCmd);
  test::StdoutCapture capture;
  EXPECT_EQ(upd::RunTransfer(stCmd, m_dir.file("Program.bin").c_str(), ErrLog().c_str(), 1), 0);
  // The name shown is the last part of the local path; the remote name ends differently, in
  // "$(touch x);Program.bin".
  EXPECT_EQ(capture.Take(), "loading Program.bin....\ndone!\n");
  // The third attempt is not made once one has succeeded.
  EXPECT_EQ(Attempts(), 2);
  // The script writes one argument per line, so the whole remote name on a single line shows that
  // nothing split or expanded it. The client's own path is not part of its arguments.
  EXPECT_EQ(test::ReadFile(m_dir.file("args")), "-g\n-r\n" + strName + "\n-l\n/tmp/Program.bin\n10.0.0.2\n-b\n8192\n");
}

// The client writes into a new file of the tool's own: a link planted at the
// name is removed, not written through, and a client that leaves anything
// else there has not fetched the package.
TEST_F(TransferRunTest, ClientWritesIntoTheToolsOwnFileNeverThroughALink) {
  const std::string strLocal = m_dir.file("Program.bin");
  const std::string strVictim = m_dir.file("victim");
  test::WriteFile(strVictim, "secret");
  // The victim has the same 0600 mode that is expected of the fetched file, so the mode alone
  // cannot tell the two apart; the link check and the content do that.
  chmod(strVictim.c_str(), 0600);
  struct CASE_S {
    const char* pszName;
    std::string strScript;  // what the stand-in client does with the local file
    int iRet;
  } const astCases[] = {
      {"writes by name", "printf PKG > '" + strLocal + "'\n", 0},
      {"leaves a link", "rm -f '" + strLocal + "'; ln -s '" + strVictim + "' '" + strLocal + "'\n", -1},
  };
  for (const CASE_S& c : astCases) {
    // Removes the file or link left by the round before, not a link's target. Without this,
    // symlink() would fail because the name exists.
    std::filesystem::remove(strLocal);
    ASSERT_EQ(symlink(strVictim.c_str(), strLocal.c_str()), 0);
    const std::string strClient = m_dir.file("client");
    test::WriteFile(strClient, "#!/bin/sh\n" + c.strScript);
    chmod(strClient.c_str(), 0755);
    upd::TRANSFER_CMD_S stCmd{};
    upd::BuildTftpCmd(strClient.c_str(), {"10.0.0.2", "", "", "Program.bin", strLocal.c_str()}, &stCmd);
    test::StdoutCapture capture;
    EXPECT_EQ(upd::RunTransfer(stCmd, strLocal.c_str(), ErrLog().c_str(), 1), c.iRet) << c.pszName;
    // Holds in both cases: neither preparing the local file nor the client's writing may pass
    // through the planted link.
    EXPECT_EQ(test::ReadFile(strVictim), "secret") << c.pszName;
    if (c.iRet == 0) {
      // lstat() looks at the name itself. stat() would follow a link and report the victim as a
      // regular file, hiding the very thing being tested.
      struct stat stSt {};
      ASSERT_EQ(lstat(strLocal.c_str(), &stSt), 0);
      EXPECT_TRUE(S_ISREG(stSt.st_mode));
      // Shell redirection into an existing file keeps its mode, so 0600 shows that the file was
      // made before the client wrote to it.
      EXPECT_EQ(stSt.st_mode & 0777, 0600u);
      EXPECT_EQ(test::ReadFile(strLocal), "PKG");
    }
  }
}

class PackageHeadTest : public TransferRunTest {
 protected:
  // Byte i is the letter 'a' + i % 26, so the expected content at each offset can be computed and
  // a shift by one byte shows.
  std::string Package(size_t ulSize) {
    std::string strData(ulSize, '\0');
    for (size_t i = 0; i < ulSize; ++i) strData[i] = static_cast<char>('a' + i % 26);
    test::WriteFile(m_dir.file("Program.bin"), strData);
    return m_dir.file("Program.bin");
  }
  char m_szHead[upd::kTransferHeadSize] = {};
  char m_szList[upd::kTransferCompatSize] = {};
};

TEST_F(PackageHeadTest, HeadAndListAreTheFirst2048Bytes) {
  std::string strPkg = Package(3000);
  // Type 3 is the local one, so the package is read where it lies and the server, user and
  // password can stay empty.
  ASSERT_EQ(UPDATE_GetVersion(3, "", "", "", strPkg.c_str(), "", m_szHead, m_szList), 0);
  EXPECT_EQ(m_szHead[0], 'a');
  EXPECT_EQ(m_szHead[255], static_cast<char>('a' + 255 % 26));
  // The list continues where the head ends: list byte 0 is file byte 256, 256 % 26 = 22, 'w'. Its
  // last byte, 1791, is file byte 2047, 2047 % 26 = 19, 't'. The remaining 952 bytes of the file
  // are not needed.
  EXPECT_EQ(m_szList[0], static_cast<char>('a' + 256 % 26));
  EXPECT_EQ(m_szList[1791], static_cast<char>('a' + 2047 % 26));
}

TEST_F(PackageHeadTest, ShortPackageFillsAsFarAsItGoes) {
  std::string strPkg = Package(300);
  // Types other than TFTP, FTP and cloud fetch nothing and read the name given.
  ASSERT_EQ(UPDATE_GetVersion(7, "", "", "", strPkg.c_str(), "", m_szHead, m_szList), 0);
  // Of 300 bytes the head takes 256 and the list 44, so index 43 is the last one filled: byte 299,
  // 299 % 26 = 13, 'n'.
  EXPECT_EQ(m_szList[300 - 256 - 1], static_cast<char>('a' + 299 % 26));
  // The rest of the list has to be zero, since a short package still succeeds and gives no other
  // sign of its length. ASSERT stops at the first wrong byte instead of reporting each one.
  for (size_t i = 300 - 256; i < sizeof(m_szList); ++i) ASSERT_EQ(m_szList[i], '\0') << i;
}

TEST_F(PackageHeadTest, MissingLocalPackage) {
  test::StdoutCapture capture;
  // The directory in the path does not exist either, so the open fails and the system's error text
  // becomes part of the message.
  EXPECT_EQ(UPDATE_GetVersion(3, "", "", "", m_dir.file("none/Program.bin").c_str(), "", m_szHead, m_szList), -1);
  EXPECT_EQ(capture.Take(), "Get version failed (error No such file or directory)\n");
}

}  // namespace

TEST(TransferTypes, ClientAndPoliciesOfEachType) {
  uint16_t usPast = 0;  // the first type past the table: 6 with the shipped rows
  // Takes the maximum, so the rows may stand in any order. The template argument is spelled out
  // because usType + 1 is an int and would not match usPast.
  for (const upd::TRANSFER_S& stRow : upd::Transfers()) usPast = std::max<uint16_t>(usPast, stRow.usType + 1);
  struct {
    uint16_t usType;
    const char* pszWord;
    const char* pszProgram;  // nullptr: no client
    upd::BuildCmdFn pfnBuild;
    bool bDownload;  // libcurl
    bool bLandsInTmp;
    bool bNeedsRemote;
    bool bDebug;
    bool bPassword;
    const char* pszBareName;
  } const astCases[] = {
      {0, "-tftp", upd::path::kTftp, upd::BuildTftpCmd, false, true, true, true, false, "Program.bin"},
      {1, "-ftp", upd::path::kFtpGet, upd::BuildFtpCmd, false, true, true, true, true, "Program.bin"},
      {2, nullptr, nullptr, nullptr, false, false, false, false, false, "Program.bin"},
      {3, "-local", nullptr, nullptr, false, false, false, false, false, "Program.bin"},
      {4, nullptr, upd::path::kTftp, upd::BuildTftpCmd, false, true, true, true, false, "Program.bin"},
      {5, "-mycloud", nullptr, nullptr, true, false, false, false, false, "/tmp/Program.bin"},
      // Outside the table: nothing fetched, the address checked.
      {usPast, nullptr, nullptr, nullptr, false, false, true, false, false, "Program.bin"},
  };
  for (const auto& c : astCases) {
    // An unknown type also yields a row, a fallback, so callers get a reference to read in every
    // case.
    const upd::TRANSFER_S& stRow = upd::TransferOf(c.usType);
    // EXPECT_STREQ accepts two null pointers as equal and rejects null against text, so rows
    // without a word or client need no special case.
    EXPECT_STREQ(stRow.pszWord, c.pszWord) << c.usType;
    EXPECT_STREQ(stRow.pszProgram, c.pszProgram) << c.usType;
    EXPECT_EQ(stRow.pfnBuild, c.pfnBuild) << c.usType;
    EXPECT_EQ(stRow.pfnDownload != nullptr, c.bDownload) << c.usType;
    // "Fetches nothing" means neither a client nor a download function: type 5 has no program but
    // does fetch.
    EXPECT_EQ(upd::FetchesNothing(stRow), c.pszProgram == nullptr && !c.bDownload) << c.usType;
    EXPECT_EQ(stRow.bLandsInTmp, c.bLandsInTmp) << c.usType;
    EXPECT_EQ(stRow.bStopsServices, c.bLandsInTmp) << c.usType;  // before a TFTP or FTP transfer
    EXPECT_EQ(stRow.bNeedsRemote, c.bNeedsRemote) << c.usType;
    EXPECT_EQ(stRow.bDebug, c.bDebug) << c.usType;
    EXPECT_EQ(stRow.bPassword, c.bPassword) << c.usType;
    EXPECT_STREQ(stRow.pszBareName, c.pszBareName) << c.usType;
    if (c.pszWord != nullptr) {
      // Compares addresses: looking up by word and by type must reach the same row, not just equal
      // ones. Type 4 behaves like type 0 but has no word, so it is reachable by number only.
      EXPECT_EQ(upd::FindTransferWord(c.pszWord), &stRow) << c.usType;
    }
  }
}

TEST(TransferTypes, EveryClientHasItsBuilderAndNothingElseOne) {
  for (const upd::TRANSFER_S& stRow : upd::Transfers()) {
    // Both or neither: a program without a builder could not be given arguments, and a builder
    // without a program would have nothing to start.
    EXPECT_EQ(stRow.pfnBuild != nullptr, stRow.pszProgram != nullptr) << stRow.usType;
    EXPECT_FALSE(stRow.pfnBuild != nullptr && stRow.pfnDownload != nullptr) << stRow.usType;
  }
}

// A client gets the password only when its row says so, and its log line
// shows the mask in its place.
TEST(TransferTypes, PasswordReachesOnlyTheClientsThatTakeItAndNeverTheLog) {
  const char* pszSecret = "se cret;$x";
  for (const upd::TRANSFER_S& stRow : upd::Transfers()) {
    upd::TRANSFER_CMD_S stCmd{};
    // False means that the row has no client, so there are no words to check. With a null second
    // argument the row's own program becomes the first word, as checked below.
    if (!upd::BuildClientCmd(stRow, nullptr, {"10.0.0.2", "u", pszSecret, "Program.bin", "/tmp/Program.bin"}, &stCmd)) {
      continue;
    }
    const std::vector<std::string> words = Words(stCmd);
    const bool bCarried = std::find(words.begin(), words.end(), pszSecret) != words.end();
    // Tested in both directions: a missing password where the row asks for one fails just like a
    // password passed on where it does not.
    EXPECT_EQ(bCarried, stRow.bPassword) << stRow.usType;
    EXPECT_EQ(upd::JoinMasked(stCmd).find(pszSecret), std::string::npos) << stRow.usType;
    EXPECT_EQ(words.front(), stRow.pszProgram) << stRow.usType;
  }
}
