// SPDX-License-Identifier: Apache-2.0
// The customization archive in a private directory: real unzip, tar and mv,
// recording loadtools and flash_tool found on the command path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "custom/custom.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

class CustomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(Tmp().c_str(), 0755);
    mkdir(m_dir.file("bin").c_str(), 0755);
    // Each tool appends its arguments to "calls"; loadtools keeps a copy of
    // what it loads and fails for the record named in "fail".
    Tool("loadtools", "cp \"$1\" " + m_dir.file("loaded.") + "$2\n[ \"$2\" = \"$(cat " + m_dir.file("fail") +
                          " 2>/dev/null)\" ] && exit 1\nexit 0");
    // The call has the form "flash_tool w PATH", so $2 is the file; its copy keeps the base name,
    // for example stored.bootlogo_non.gz.
    Tool("flash_tool", "cp \"$2\" " + m_dir.file("stored.") + "$(basename \"$2\")\nexit 0");
    const char* pszPath = getenv("PATH");
    m_strOldPath = pszPath != nullptr ? pszPath : "";
    setenv("PATH", (m_dir.file("bin") + ":" + m_strOldPath).c_str(), 1);
    // This address differs from the one the tests put in the archive, so the loaded text shows
    // which of the two was used.
    test::WriteFile(m_dir.file("env"), "MAC_ADDRESS:66:77:88:99:aa:bb\n");
    m_strOem = Tmp() + "/oem";
    m_strEnv = m_dir.file("env");
    // Set only after all three strings are final, because a c_str() pointer is valid only while
    // its string stays unchanged.
    m_stPaths = {m_strTmp.c_str(), m_strOem.c_str(), m_strEnv.c_str()};
    upd::OpenLogWith(m_dir.file("update.log").c_str());
  }
  void TearDown() override {
    upd::CloseLog();
    setenv("PATH", m_strOldPath.c_str(), 1);
  }
  // The echo line precedes the body, so a call is recorded even if the body exits with an error.
  // Calling this again with the same name replaces the script.
  void Tool(const std::string& strName, const std::string& strBody) {
    std::string strPath = m_dir.file("bin/" + strName);
    test::WriteFile(strPath,
                    "#!/bin/sh\necho " + strName + " \"$@\" >> " + m_dir.file("calls") + "\n" + strBody + "\n");
    chmod(strPath.c_str(), 0755);
  }
  // The name is filled on first use; SetUp calls this before it takes m_strTmp.c_str().
  const std::string& Tmp() {
    if (m_strTmp.empty()) m_strTmp = m_dir.file("tmp");
    return m_strTmp;
  }
  // Builds the archive from "oem/NAME" = content pairs with Python's zipfile.
  std::string Zip(const std::string& strPyDict) {
    std::string strZip = m_dir.file("custom.zip");
    // The dictionary text sits inside a single-quoted shell word, so it must not contain a single
    // quote. A "\\n" in a test's literal reaches Python as the escape \n and becomes a line break
    // there.
    std::string strCmd = "/usr/bin/python3 -c 'import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],\"w\")\nfor n,d in " +
                         strPyDict + ".items(): z.writestr(\"oem/\"+n,d)\nz.close()' " + strZip;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(system(strCmd.c_str()), 0);
    return strZip;
  }
  int Load(const std::string& strZip) {
    test::StdoutCapture cap;
    int iRet = UPDATE_LoadCustomWith(strZip.c_str(), m_stPaths);
    m_strConsole = cap.Take();
    return iRet;
  }
  std::string Calls() { return test::ReadFile(m_dir.file("calls")); }
  std::string Log() { return test::ReadFile(m_dir.file("update.log")); }
  // Matching from the "]" before the message to the line end means a longer message that merely
  // contains the text does not count.
  bool Logged(const std::string& strMsg) { return Log().find("]" + strMsg + "\n") != std::string::npos; }

  test::TempDir m_dir;
  std::string m_strTmp;
  std::string m_strOem;
  std::string m_strEnv;
  std::string m_strOldPath;
  std::string m_strConsole;
  upd::CUSTOM_PATHS_S m_stPaths{};
};

TEST_F(CustomTest, EveryPieceIsStoredAndAFailureStopsNoOther) {
  std::string strZip =
      Zip("{\"manuinfo.txt\":\"MAC_ADDRESS:pkg\\nMODEL:X\\n\",\"cfginfo.txt\":\"@@\\r\\n$$\\r\\n\","
          "\"bootlogo_non.gz\":\"LOGO\",\"res.zip\":\"RES\"}");
  // Makes the first loadtools call exit with 1; the other three pieces must still be stored.
  test::WriteFile(m_dir.file("fail"), "ManuInfo");
  EXPECT_EQ(Load(strZip), 0);
  EXPECT_EQ(Calls(), "loadtools " + m_strOem + "/manuinfoTmp.txt ManuInfo\n" + "loadtools " + m_strOem +
                         "/cfginfo.txt CfgInfo\n" + "flash_tool w " + Tmp() + "/bootlogo_non.gz\n" + "flash_tool w " +
                         Tmp() + "/res_compress.tar.gz\n");
  // The address comes from the environment file, while the MODEL line passes through unchanged.
  EXPECT_EQ(test::ReadFile(m_dir.file("loaded.ManuInfo")), "MAC_ADDRESS:66:77:88:99:aa:bb\nMODEL:X\n");
  EXPECT_EQ(test::ReadFile(m_dir.file("loaded.CfgInfo")), "@@\r\n$$\r\n");
  EXPECT_EQ(test::ReadFile(m_dir.file("stored.bootlogo_non.gz")), "LOGO");
  EXPECT_FALSE(std::filesystem::exists(m_strOem + "/bootlogo_non.gz"));  // moved, not copied
  // The resource archive holds the bare name.
  std::string strList = m_dir.file("list");
  std::string strCmd = "tar tzf " + m_dir.file("stored.res_compress.tar.gz") + " > " + strList;
  ASSERT_EQ(system(strCmd.c_str()), 0);
  EXPECT_EQ(test::ReadFile(strList), "res.zip\n");
  EXPECT_TRUE(Logged("UPDATE_LoadManuInfo failed."));
  EXPECT_FALSE(Logged("UPDATE_LoadCfgInfo failed."));
  EXPECT_TRUE(Logged("flash_tool w " + Tmp() + "/res_compress.tar.gz"));
}

TEST_F(CustomTest, AbsentPiecesAreSkippedSilently) {
  std::string strZip = Zip("{\"res.zip\":\"RES\"}");
  EXPECT_EQ(Load(strZip), 0);
  EXPECT_EQ(Calls(), "flash_tool w " + Tmp() + "/res_compress.tar.gz\n");
  EXPECT_TRUE(Logged("UPDATE_LoadManuInfo file : " + m_strOem + "/manuinfo.txt."));
  EXPECT_EQ(Log().find("failed"), std::string::npos) << Log();
}

TEST_F(CustomTest, FailingStoresAreLoggedPerPiece) {
  // The two exit codes differ, so the direct calls below show which tool's status came back.
  Tool("flash_tool", "exit 4");
  Tool("loadtools", "exit 2");
  std::string strZip = Zip("{\"cfginfo.txt\":\"x\",\"bootlogo_non.gz\":\"L\",\"res.zip\":\"R\"}");
  EXPECT_EQ(Load(strZip), 0);
  EXPECT_TRUE(Logged("UPDATE_LoadCfgInfo failed."));
  EXPECT_TRUE(Logged("UPDATE_LoadLogoFile bootlogo_non.gz failed."));
  EXPECT_TRUE(Logged("UPDATE_LoadLogoFile res.zip failed."));
  // The archive has no manuinfo.txt, and an absent piece is not a failure.
  EXPECT_FALSE(Logged("UPDATE_LoadManuInfo failed."));
  // Stand-alone, each step returns the tool's status.
  EXPECT_EQ(UPDATE_LoadCfgInfo((m_strOem + "/cfginfo.txt").c_str()), 2);
  EXPECT_EQ(UPDATE_LoadCfgInfo((m_strOem + "/none.txt").c_str()), 0);
  // Works on the files the Load above unpacked, so it has to follow it.
  EXPECT_EQ(UPDATE_LoadResFileWith("res.zip", m_stPaths), 4);
  EXPECT_EQ(UPDATE_LoadLogoFileWith("none.gz", m_stPaths), 0);
}

TEST_F(CustomTest, ArchiveThatCannotBeUnpacked) {
  std::string strZip = m_dir.file("custom.zip");
  for (const char* pszData : {"", "not a zip file"}) {
    // An empty entry writes no file, so that pass runs with the archive missing altogether.
    if (*pszData != '\0') test::WriteFile(strZip, pszData);
    int iRet = Load(strZip);
    EXPECT_GT(iRet, 0) << pszData;
    EXPECT_TRUE(Logged("tar file " + strZip + " failed.")) << Log();
    // Neither tool may run once unpacking has failed.
    EXPECT_EQ(Calls(), "");
  }
}

}  // namespace
