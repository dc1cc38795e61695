// SPDX-License-Identifier: Apache-2.0
// Self-copy, instance count and the hand-over pieces: the parameter text and
// its bounds, the directory rule, the extraction of the tool, and the launch
// with a stand-in tool that records the argument vector it receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/handover.h"
#include "app/selfcopy.h"
#include "job/handover_tools.h"
#include "package/package.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

// A stand-in program: writes each argument on a line of its own into the
// record file and ends with the given status.
void WriteStandIn(const std::string& strPath, const std::string& strRecord, int iStatus, mode_t mode = 0755) {
  test::WriteFile(strPath, "#!/bin/sh\n: > '" + strRecord + "'\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                               strRecord + "'; done\nexit " + std::to_string(iStatus) + "\n");
  chmod(strPath.c_str(), mode);
}

std::vector<std::string> Lines(const std::string& strText) {
  std::vector<std::string> v;
  size_t ulPos = 0;
  while (ulPos < strText.size()) {
    size_t ulEnd = strText.find('\n', ulPos);
    if (ulEnd == std::string::npos) ulEnd = strText.size();
    v.push_back(strText.substr(ulPos, ulEnd - ulPos));
    ulPos = ulEnd + 1;
  }
  return v;
}

std::string Encode(uint32_t ulMask, bool bStrict) {
  char sz[upd::kUpdateParaSize] = {};
  UPDATE_EncodeImageType(ulMask, bStrict, sz);
  return sz;
}

}  // namespace

TEST(HandoverEncode, KeywordOfTheExactMaskStrictAndLenient) {
  struct {
    uint32_t ulMask;
    const char* pszStrict;
    const char* pszLenient;
    // clang-format off
  } const astCases[] = {
      {0x001, "uImage ", "uImage "},   {0x002, "program ", "program "},     {0x004, "uboot ", "uboot "},
      {0x008, "config ", "config "},   {0x020, "activex ", "activex "},     {0x100, "slaveuboot ", "slaveuboot "},
      {0x200, "slavekernel ", "slavekernel "}, {0x400, "slaveprogram ", "slaveprogram "}, {0x8a3, "all ", "all "},
      // No keyword: two kinds, the complete set of a 0xff board, bootlog, nothing.
      {0x003, "", "all "},             {0x0a3, "", "all "},                 {0x010, "", "all "},
      {0x000, "", "all "},
  };
  // clang-format on
  for (const auto& c : astCases) {
    EXPECT_EQ(Encode(c.ulMask, true), c.pszStrict) << std::hex << c.ulMask;
    EXPECT_EQ(Encode(c.ulMask, false), c.pszLenient) << std::hex << c.ulMask;
  }
}

TEST(HandoverEncode, OptionsAndTheRequestText) {
  struct {
    uint16_t usForce, usReboot;
    const char* pszText;
  } const astOpt[] = {{0, 0, " -w"}, {0, 1, " -r"}, {1, 0, " -f -w"}, {1, 1, " -f -r"}, {2, 2, " -w"}};
  for (const auto& c : astOpt) {
    char sz[upd::kUpdateParaSize] = {};
    UPDATE_EncodeOptions(c.usForce, c.usReboot, sz);
    EXPECT_STREQ(sz, c.pszText);
  }
  // "uImage" with -force and -wait and one unknown word; the Update.bin bit
  // never shows, and a mask without a keyword passes none (strict).
  UPDATE_PARA_S stPara{};
  stPara.UpdateType = 0x041;
  stPara.ForceFlag = 1;
  stPara.TransType = upd::kTransTftp;
  char sz[upd::kUpdateParaSize] = {};
  UPDATE_EncodeUpdatePara(&stPara, "-newword ", sz);
  EXPECT_STREQ(sz, "uImage -f -w -newword ");
  stPara = {};
  stPara.UpdateType = 0x0e3;
  stPara.RebootFlag = 1;
  char szAll[upd::kUpdateParaSize] = {};
  UPDATE_EncodeUpdatePara(&stPara, "x y ", szAll);
  EXPECT_STREQ(szAll, "x y ");
}

TEST(HandoverEncode, TextStaysWithin511CharactersAndNoWordIsCut) {
  UPDATE_PARA_S stPara{};
  stPara.UpdateType = 0x001;  // "uImage -w " takes 10 characters
  std::string strWords;
  for (int i = 0; i < 5; ++i) strWords += std::string(100, static_cast<char>('a' + i)) + " ";  // 505 characters
  char sz[upd::kUpdateParaSize];
  memset(sz, 0, sizeof(sz));
  UPDATE_EncodeUpdatePara(&stPara, strWords.c_str(), sz);
  // 10 + 4 words of 101 fit (414); the fifth would make 515 and is left out.
  std::string strExpect = "uImage -w ";
  for (int i = 0; i < 4; ++i) strExpect += std::string(100, static_cast<char>('a' + i)) + " ";
  EXPECT_EQ(std::string(sz), strExpect);
  // A word that ends exactly at 511 characters still goes in whole.
  char szFull[upd::kUpdateParaSize] = {};
  std::string strFit(510, 'z');
  upd::AppendUpdateParaWords(szFull, strFit.c_str());
  EXPECT_EQ(strlen(szFull), 511u);
  EXPECT_FALSE(upd::AppendUpdatePara(szFull, "q"));
  EXPECT_EQ(szFull[511], '\0');
}

TEST(HandoverBinDir, DirectoryRuleAndItsRefusals) {
  struct {
    const char* pszPath;
    size_t ulSize;
    int iRet;
    const char* pszDir;
    const char* pszMsg;
  } const astCases[] = {
      {"/tmp/Program.bin", 512, 0, "/tmp/", ""},
      {"/tmp//Program.bin", 512, 0, "/tmp//", ""},
      {"Program.bin", 512, 0, ".", ""},
      {"/tmp/Program.bin.d/Program.bin", 512, 0, "/tmp/Program.bin.d/", ""},
      // The directory must name the very file: one cut at an earlier "Program.bin" would not.
      {"/var/pkg/Program.bin.old", 512, -1, "", "update invalid bin file /var/pkg/Program.bin.old (no Program.bin).\n"},
      {"/mnt/usb/pkg.bin", 512, -1, "", "update invalid bin file /mnt/usb/pkg.bin (no Program.bin).\n"},
      // 9 characters need 10 bytes: a size of 9 is refused.
      {"/abcdefg/Program.bin", 9, -1, "", "update invalid bin file /abcdefg/Program.bin (unexpected size 9, max 8).\n"},
      {"/abcdefg/Program.bin", 10, 0, "/abcdefg/", ""},
      {"/abcdefgh/Program.bin", 10, -1, "",
       "update invalid bin file /abcdefgh/Program.bin (unexpected size 10, max 9).\n"},
      {"/tmp/Program.bin", 1, -1, "", ""},
  };
  for (const auto& c : astCases) {
    char szDir[512] = {};
    test::StdoutCapture stOut;
    const int iRet = UPDATE_GetBinDir(c.pszPath, szDir, c.ulSize);
    const std::string strOut = stOut.Take();
    EXPECT_EQ(iRet, c.iRet) << c.pszPath;
    EXPECT_STREQ(szDir, c.pszDir) << c.pszPath;
    EXPECT_EQ(strOut, c.pszMsg) << c.pszPath;
  }
}

TEST(HandoverLaunch, StartsTheToolWithOneArgumentPerWordAndPassesItsStatusOn) {
  test::TempDir dir;
  const std::string strTool = dir.file("busybox");
  const std::string strRecord = dir.file("argv");
  WriteStandIn(strTool, strRecord, 0, 0600);  // not executable yet: the launch makes it so
  test::StdoutCapture stOut;
  EXPECT_EQ(UPDATE_LaunchUpdateWith(strTool.c_str(), "/tmp/", "uImage -f -w a;b $(touch_x) "), 0);
  const std::string strCmd = strTool + " update -local /tmp/ uImage -f -w a;b $(touch_x) -loop";
  EXPECT_EQ(stOut.Take(), "Launch update cmd (" + strCmd + ")\n");
  EXPECT_EQ(Lines(test::ReadFile(strRecord)), (std::vector<std::string>{strTool, "update", "-local", "/tmp/", "uImage",
                                                                        "-f", "-w", "a;b", "$(touch_x)", "-loop"}));
  struct stat stSt {};
  ASSERT_EQ(stat(strTool.c_str(), &stSt), 0);
  EXPECT_EQ(stSt.st_mode & 0777, 0700u);  // executable by its owner only

  WriteStandIn(strTool, strRecord, 7);
  test::StdoutCapture stFail;
  EXPECT_EQ(UPDATE_LaunchUpdateWith(strTool.c_str(), "/var/pkg/", "all  -w"), 7);
  const std::string strAll = strTool + " update -local /var/pkg/ all -w -loop";
  EXPECT_EQ(stFail.Take(), "Launch update cmd (" + strAll + ")\nLaunch update cmd (" + strAll + ") failed\n");
  EXPECT_EQ(UPDATE_LaunchUpdateWith(dir.file("missing").c_str(), "/tmp/", "all -w"), 1);
}

TEST(HandoverLaunch, StartsNothingThatIsNotTheToolsOwnFile) {
  test::TempDir dir;
  const std::string strRecord = dir.file("argv");
  const std::string strWritable = dir.file("writable");
  WriteStandIn(strWritable, strRecord, 0, 0770);  // others of its group could change it after a check
  const std::string strLink = dir.file("link");
  const std::string strTarget = dir.file("target");
  WriteStandIn(strTarget, strRecord, 0, 0700);
  ASSERT_EQ(symlink(strTarget.c_str(), strLink.c_str()), 0);
  for (const std::string& strTool : {strWritable, strLink}) {
    test::StdoutCapture stOut;
    EXPECT_EQ(UPDATE_LaunchUpdateWith(strTool.c_str(), "/tmp/", "all -w"), -1) << strTool;
    EXPECT_EQ(stOut.Take(), strTool + " is not the tool's own file: not started\n");
  }
  EXPECT_FALSE(std::filesystem::exists(strRecord)) << "nothing ran";
}

TEST(HandoverReplace, ExtractsTheToolEntryOrFails) {
  test::TempDir dir;
  const std::string strPkg = dir.file("Program.bin");
  test::WriteFile(strPkg, std::string(100, 'h') + "TOOLBYTES" + "tail");
  PACKAGE_FILE_S stEntry{};
  strcpy(stEntry.FileName, "Update.bin");
  stEntry.FileOffset = 100;
  stEntry.FileLength = 9;
  upd::OpenLogWith(dir.file("update.log").c_str());
  EXPECT_EQ(UPDATE_ReplaceUpdateWith(&stEntry, strPkg.c_str(), dir.file("busybox").c_str()), 0);
  EXPECT_EQ(test::ReadFile(dir.file("busybox")), "TOOLBYTES");
  EXPECT_EQ(UPDATE_ReplaceUpdateWith(&stEntry, dir.file("none/Program.bin").c_str(), dir.file("busybox").c_str()), -1);
  upd::CloseLog();
  const std::string strLog = test::ReadFile(dir.file("update.log"));
  EXPECT_NE(strLog.find("replace update ......"), std::string::npos);
  EXPECT_NE(strLog.find("read FileName:Update.bin, FileLength:9, FileOffset: 100, pszBinFile: " + strPkg),
            std::string::npos);
  EXPECT_NE(strLog.find("unpack update to " + dir.file("busybox") + " failed."), std::string::npos);
}

// The self-copy in a child process, since a successful one replaces the process.
TEST(SelfCopy, CopiesAndRestartsWithTheSameWordsUnlessAlreadyACopy) {
  test::TempDir dir;
  const std::string strRecord = dir.file("argv");
  // A program path of exactly 63 characters is accepted, 64 are refused.
  std::string strProg = dir.file("p");
  strProg += std::string(63 - strProg.size(), 'x');
  ASSERT_EQ(strProg.size(), 63u);
  WriteStandIn(strProg, strRecord, 0);
  const std::string strLink = dir.file("exe");
  ASSERT_EQ(symlink(strProg.c_str(), strLink.c_str()), 0);
  const std::string strCopy = dir.file("memupdate");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* apszArgv[] = {const_cast<char*>("/usr/bin/update"), const_cast<char*>("-tftp"), const_cast<char*>("1.2.3.4"),
                        const_cast<char*>("all"), nullptr};
    _exit(UPDATE_RunFromMemoryWith(strLink.c_str(), strCopy.c_str(), "/nowhere", 4, apszArgv) == 0 ? 90 : 91);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(WEXITSTATUS(iStatus), 0);
  EXPECT_EQ(test::ReadFile(strCopy), test::ReadFile(strProg));
  // The shell gives the script's path as $0; the words after it are the same.
  EXPECT_EQ(Lines(test::ReadFile(strRecord)), (std::vector<std::string>{strCopy, "-tftp", "1.2.3.4", "all"}));

  // Running as the copy (or the other copy name): no copy, result 0.
  const std::string strCopyLink = dir.file("exe2");
  ASSERT_EQ(symlink(strCopy.c_str(), strCopyLink.c_str()), 0);
  char* apszNone[] = {nullptr};
  EXPECT_EQ(UPDATE_RunFromMemoryWith(strCopyLink.c_str(), strCopy.c_str(), "/nowhere", 0, apszNone), 0);
  EXPECT_EQ(UPDATE_RunFromMemoryWith(strCopyLink.c_str(), "/nowhere", strCopy.c_str(), 0, apszNone), 0);

  const std::string strLong = strProg + "y";
  const std::string strLongLink = dir.file("exe3");
  ASSERT_EQ(symlink(strLong.c_str(), strLongLink.c_str()), 0);
  test::StdoutCapture stOut;
  EXPECT_EQ(UPDATE_RunFromMemoryWith(strLongLink.c_str(), dir.file("c2").c_str(), "/nowhere", 0, apszNone), -1);
  EXPECT_EQ(stOut.Take(), "read update link failed, error: File name too long\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("c2")));
}

TEST(SelfCopy, FailedCopyReturnsTheCopyResult) {
  test::TempDir dir;
  const std::string strLink = dir.file("exe");
  ASSERT_EQ(symlink(dir.file("gone").c_str(), strLink.c_str()), 0);  // the program file is missing
  upd::OpenLogWith(dir.file("update.log").c_str());
  char* apszNone[] = {nullptr};
  const int iRet = UPDATE_RunFromMemoryWith(strLink.c_str(), dir.file("memupdate").c_str(), "/nowhere", 0, apszNone);
  upd::CloseLog();
  EXPECT_EQ(iRet, 1);  // cp's exit status
  EXPECT_NE(test::ReadFile(dir.file("update.log"))
                .find("failed to exec cmd /bin/cp -f " + dir.file("gone") + " " + dir.file("memupdate") + ", iRet 1"),
            std::string::npos);
}

bool CountsEvery(long /*lPid*/) { return true; }
bool CountsEven(long lPid) { return lPid % 2 == 0; }

TEST(CountPid, CountsListedIdsByTheLastComponentOfTheName) {
  test::TempDir dir;
  const std::string strPidof = dir.file("pidof");
  const std::string strAsked = dir.file("asked");
  const std::string strList = dir.file("psResult");
  struct {
    const char* pszOutput;  // printf text of the stand-in pidof
    int iCount;
  } const astCases[] = {{"123\\n", 1}, {"123 456\\n", 2}, {"1 2 3\\n", 3}, {"", -1}};
  for (const auto& c : astCases) {
    test::WriteFile(strPidof,
                    "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" > '" + strAsked + "'\nprintf '" + c.pszOutput + "'\n");
    chmod(strPidof.c_str(), 0755);
    EXPECT_EQ(FUNC_CountPidWith(strPidof.c_str(), "/usr/bin/update", strList.c_str(), CountsEvery), c.iCount)
        << c.pszOutput;
    EXPECT_EQ(test::ReadFile(strAsked), "1:update\n");
    EXPECT_EQ(std::filesystem::exists(strList), c.iCount < 0) << "listing removed after a count";
    std::filesystem::remove(strList);
  }
  EXPECT_EQ(FUNC_CountPidWith(strPidof.c_str(), "", strList.c_str(), CountsEvery), -1);
  upd::OpenLogWith(dir.file("update.log").c_str());
  EXPECT_EQ(FUNC_CountPidWith(strPidof.c_str(), "update", dir.file("no/dir/psResult").c_str(), CountsEvery), -1);
  EXPECT_EQ(FUNC_CountPidWith(strPidof.c_str(), "update", strList.c_str(), CountsEvery),
            -1);  // the last stand-in lists nothing
  test::WriteFile(strPidof, "#!/bin/sh\necho 7 8\n");
  EXPECT_EQ(FUNC_CountPidWith(strPidof.c_str(), "update", strList.c_str(), CountsEvery), 2);
  // Only the listed processes that count are counted (the tool counts root's).
  test::WriteFile(strPidof, "#!/bin/sh\necho 7 8 10 13\n");
  EXPECT_EQ(FUNC_CountPidWith(strPidof.c_str(), "update", strList.c_str(), CountsEven), 2);
  upd::CloseLog();
  const std::string strLog = test::ReadFile(dir.file("update.log"));
  EXPECT_NE(strLog.find("FUNC_CountPid(),open pipeline err"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("fgets psResult file failed"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("Runing update count is: 2\n"), std::string::npos) << strLog;
}
