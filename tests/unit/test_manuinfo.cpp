// SPDX-License-Identifier: Apache-2.0
// Manufacturing-info adaptation against a given environment listing, and its
// loading through a recording loadtools found on the command path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "custom/manuinfo.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

// The unit's own entries, as the kernel lists them.
const std::string kEnv =
    "HW_VERSION:2.0\n"
    "DEVICE_SERIAL_NUMBER:DSN-UNIT-0001\n"
    "OLD_MAC_ADDRESS:00:11:22:33:44:55\n"
    "MAC_ADDRESS:66:77:88:99:aa:bb\n"
    "BOARD_SERIAL_NUMBER:BSN-UNIT-0002\n";

// Checks how a package's manufacturing file is adapted to the unit and then loaded. Adapt() writes
// a source and an environment listing, runs UPDATE_AdaptManuInfoWith and keeps the resulting text
// and console output, so the table tests compare whole files. The derived LoadManuInfoTest adds a
// script named loadtools at the front of PATH and an open log, then follows the adapted file
// through UPDATE_LoadManuInfoWith. Both the log and PATH are process-wide, so its TearDown undoes
// them.
class ManuInfoTest : public ::testing::Test {
 protected:
  // Adapts `strSrc` against `strEnv`; returns the result, the adapted text in
  // strOut and the console in strConsole.
  int Adapt(const std::string& strSrc, const std::string& strEnv = kEnv) {
    test::WriteFile(Src(), strSrc);
    test::WriteFile(Env(), strEnv);
    test::StdoutCapture cap;
    int iRet = UPDATE_AdaptManuInfoWith(Src().c_str(), Dst().c_str(), Env().c_str());
    strConsole = cap.Take();
    // Read after the call, so strOut holds what the adaptation left at Dst() for this source.
    strOut = test::ReadFile(Dst());
    return iRet;
  }
  std::string Src() const { return m_dir.file("manuinfo.txt"); }
  std::string Dst() const { return m_dir.file("manuinfoTmp.txt"); }
  std::string Env() const { return m_dir.file("env"); }

  test::TempDir m_dir;
  std::string strOut;
  std::string strConsole;
};

TEST_F(ManuInfoTest, IdentityLinesComeFromTheEnvironment) {
  struct Case {
    const char* pszName;
    std::string strSrc;
    std::string strExpect;
  };
  const std::string strLong(600, 'x');
  // 511 characters fill one piece exactly, so the text after them starts a new piece and is
  // examined as if it began a line.
  const std::string strPad(511, 'p');
  // A line is replaced as a whole when its key starts with an identity name, so MAC_ADDRESS_2 is
  // replaced too, while the shorter MAC_ADDR is not. The replacement for MAC_ADDRESS is the
  // OLD_MAC_ADDRESS line, as that is the first environment line containing the name. A replaced
  // line takes its ending from the environment, so its \r\n becomes \n, while untouched lines keep
  // theirs.
  const Case aCases[] = {
      {"all kinds of line",
       "MODEL:NVR-8\nDEVICE_SERIAL_NUMBER:PKG\nMAC_ADDRESS:PKG\nBOARD_SERIAL_NUMBER:PKG\nVENDOR:ACME\n",
       "MODEL:NVR-8\nDEVICE_SERIAL_NUMBER:DSN-UNIT-0001\nOLD_MAC_ADDRESS:00:11:22:33:44:55\n"
       "BOARD_SERIAL_NUMBER:BSN-UNIT-0002\nVENDOR:ACME\n"},
      {"identity key absent from the environment", "ACTIVE_CODE:PKG-CODE\n", "ACTIVE_CODE:PKG-CODE\n"},
      {"key that begins with an identity name", "MAC_ADDRESS_2:x\nDEVICE_SERIAL_NUMBERS\n",
       "OLD_MAC_ADDRESS:00:11:22:33:44:55\nDEVICE_SERIAL_NUMBER:DSN-UNIT-0001\n"},
      {"keys that do not begin with one", "MAC_ADDR:x\nmac_address:x\nX_MAC_ADDRESS:x\nNOTE:MAC_ADDRESS\n",
       "MAC_ADDR:x\nmac_address:x\nX_MAC_ADDRESS:x\nNOTE:MAC_ADDRESS\n"},
      {"leading colons are skipped", "::BOARD_SERIAL_NUMBER:x\n:::\n", "BOARD_SERIAL_NUMBER:BSN-UNIT-0002\n:::\n"},
      {"line ends pass through", "A:1\r\nMAC_ADDRESS:x\r\nB:2", "A:1\r\nOLD_MAC_ADDRESS:00:11:22:33:44:55\nB:2"},
      {"long line copied in pieces", strLong + "\n", strLong + "\n"},
      {"piece after 511 characters is a line of its own", strPad + "MAC_ADDRESS:x\nC:3\n",
       strPad + "OLD_MAC_ADDRESS:00:11:22:33:44:55\nC:3\n"},
      {"empty file", "", ""},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(Adapt(c.strSrc), 0) << c.pszName;
    EXPECT_EQ(strOut, c.strExpect) << c.pszName;
    EXPECT_EQ(strConsole, "") << c.pszName;
  }
}

TEST_F(ManuInfoTest, EnvironmentLineIsTakenAsPrinted) {
  // Cut to 511 characters, then without a line end.
  const std::string strLongEnv = "ACTIVE_CODE:" + std::string(600, 'c') + "\n";
  EXPECT_EQ(Adapt("ACTIVE_CODE:x\nZ:1\n", strLongEnv), 0);
  // "ACTIVE_CODE:" is 12 characters, so 499 of the 600 letters fit. The line break is cut off with
  // the rest, and therefore Z:1 continues on the same line.
  EXPECT_EQ(strOut, strLongEnv.substr(0, 511) + "Z:1\n");
  // An environment whose last line has no line end: grep ends it.
  EXPECT_EQ(Adapt("ACTIVE_CODE:x\n", "ACTIVE_CODE:abc"), 0);
  EXPECT_EQ(strOut, "ACTIVE_CODE:abc\n");
  // No environment at all keeps the package's lines.
  EXPECT_EQ(Adapt("MAC_ADDRESS:pkg\n", ""), 0);
  EXPECT_EQ(strOut, "MAC_ADDRESS:pkg\n");
}

TEST_F(ManuInfoTest, OldAdaptedFileIsReplacedNotWrittenThrough) {
  std::string strTarget = m_dir.file("target");
  test::WriteFile(strTarget, "keep me");
  // Dst() is made a symbolic link to a file that must survive. Opening the path for writing
  // directly would follow the link and overwrite the target.
  ASSERT_EQ(symlink(strTarget.c_str(), Dst().c_str()), 0);
  EXPECT_EQ(Adapt("A:1\n"), 0);
  EXPECT_EQ(strOut, "A:1\n");
  EXPECT_EQ(test::ReadFile(strTarget), "keep me");
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link and report a regular file either way.
  ASSERT_EQ(lstat(Dst().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ManuInfoTest, FailuresAreReported) {
  std::string strMissing = m_dir.file("none.txt");
  // The parent directories do not exist, so creating the output fails while the source stays
  // readable.
  std::string strBadDst = m_dir.file("no/dir/out.txt");
  test::WriteFile(Src(), "A:1\n");
  {
    test::StdoutCapture cap;
    EXPECT_EQ(UPDATE_AdaptManuInfoWith(strMissing.c_str(), Dst().c_str(), Env().c_str()), -1);
    EXPECT_EQ(cap.Take(), "Read MaunInfoFile: " + strMissing + " failed\n\n");
  }
  {
    test::StdoutCapture cap;
    EXPECT_EQ(UPDATE_AdaptManuInfoWith(Src().c_str(), strBadDst.c_str(), Env().c_str()), -1);
    EXPECT_EQ(cap.Take(), "Write MaunInfoFile: " + strBadDst + " failed\n\n");
  }
}

// Loading goes through "loadtools" on the command path; this one records its
// arguments and the file it was given, and ends with the status in "status".
class LoadManuInfoTest : public ManuInfoTest {
 protected:
  void SetUp() override {
    std::string strBin = m_dir.file("bin");
    mkdir(strBin.c_str(), 0755);
    std::string strTool = strBin + "/loadtools";
    // Copying the input lets a test see what was loaded independently of what later happens to
    // Dst().
    test::WriteFile(strTool, "#!/bin/sh\necho \"$@\" > " + m_dir.file("args") + "\ncp \"$1\" " + m_dir.file("loaded") +
                                 "\nexit $(cat " + m_dir.file("status") + ")\n");
    // The script needs the execute bit, or the search along PATH would not run it.
    chmod(strTool.c_str(), 0755);
    test::WriteFile(m_dir.file("status"), "0");
    const char* pszPath = getenv("PATH");
    m_strOldPath = pszPath != nullptr ? pszPath : "";
    setenv("PATH", (strBin + ":" + m_strOldPath).c_str(), 1);
    // Opened here because the loading steps report to the log file, which the tests then search.
    upd::OpenLogWith(m_dir.file("update.log").c_str());
  }
  // Runs after failed assertions as well, so later tests see neither this log nor the script
  // directory.
  void TearDown() override {
    upd::CloseLog();
    setenv("PATH", m_strOldPath.c_str(), 1);
  }
  int Load() { return UPDATE_LoadManuInfoWith(Src().c_str(), Dst().c_str(), Env().c_str()); }
  std::string m_strOldPath;
};

TEST_F(LoadManuInfoTest, AdaptedFileIsLoaded) {
  test::WriteFile(Src(), "MAC_ADDRESS:pkg\nX:1\n");
  test::WriteFile(Env(), kEnv);
  // A value other than 0 or 1 shows that the tool's own exit code is handed back unchanged.
  test::WriteFile(m_dir.file("status"), "3");
  EXPECT_EQ(Load(), 3);
  EXPECT_EQ(test::ReadFile(m_dir.file("args")), Dst() + " ManuInfo\n");
  // The loaded copy holds the unit's line and not the package's "pkg", so the adapted file was
  // loaded and not the source.
  EXPECT_EQ(test::ReadFile(m_dir.file("loaded")), "OLD_MAC_ADDRESS:00:11:22:33:44:55\nX:1\n");
  std::string strLog = test::ReadFile(m_dir.file("update.log"));
  EXPECT_NE(strLog.find("]UPDATE_LoadManuInfo file : " + Src() + ".\n"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("]loadtools " + Dst() + " ManuInfo\n"), std::string::npos) << strLog;
}

TEST_F(LoadManuInfoTest, MissingOrUnreadableFile) {
  // Without a source file there is nothing to load, which counts as success: 0 is returned and the
  // tool is not started.
  EXPECT_EQ(Load(), 0);
  EXPECT_FALSE(std::filesystem::exists(m_dir.file("args")));
  // A source that cannot be read (a directory) is not loaded.
  mkdir(Src().c_str(), 0755);
  // The adaptation also prints its failure; the capture keeps that out of the test output, and the
  // log is checked instead.
  test::StdoutCapture cap;
  EXPECT_EQ(Load(), -1);
  cap.Take();
  EXPECT_FALSE(std::filesystem::exists(m_dir.file("args")));
  std::string strLog = test::ReadFile(m_dir.file("update.log"));
  EXPECT_NE(strLog.find("]UPDATE_AdaptManuInfo file failed: " + Src() + ".\n"), std::string::npos) << strLog;
}

}  // namespace
