// SPDX-License-Identifier: Apache-2.0
// The self-replacement of a pass: the newer tool is extracted and run on the
// package with the rest of the request, the package kept alive by a hard link;
// a stand-in tool records the argument vector it receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/install.h"
#include "flash/selfreplace.h"
#include "job/job_state.h"
#include "platform/log.h"
#include "platform/sysctl.h"
#include "test_support.h"

namespace {

// A package whose only payload is a stand-in tool that records its words and
// ends with the status given in the file "status" beside it (0 without).
struct FIXTURE_S {
  // Under the build directory rather than the temporary one, which may be a
  // RAM file system: the package must start out on a disk to be relocated.
  // (The emulated recorder has no build directory and only RAM file systems.)
  test::TempDir dir{std::filesystem::is_directory(UPDATE_TEST_DISK_DIR) ? std::filesystem::path(UPDATE_TEST_DISK_DIR)
                                                                        : std::filesystem::temp_directory_path()};
  std::string strPkgDir = dir.file("pkg");
  std::string strPkg = strPkgDir + "/Program.bin";
  std::string strRam = dir.file("ram");
  std::string strRecord = dir.file("argv");
  PACKAGE_FILE_S stTool{};
  UPDATE_PARA_S stPara{};
  UPDATE_INSTALL_S stInstall{};
  SELFREPLACE_PATHS_S stPaths{};
  std::string strTool = dir.file("busybox");
  std::string strRamPkg = strRam + "/Program.bin";
  std::string strProgress = dir.file("update_rate.log");

  FIXTURE_S() {
    std::filesystem::create_directories(strPkgDir);
    std::filesystem::create_directories(strRam);
    const std::string strScript = "#!/bin/sh\n: > '" + strRecord + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                  strRecord + "'; done\nexit $(cat '" + dir.file("status") +
                                  "' 2>/dev/null || echo 0)\n";
    test::WriteFile(strPkg, std::string(4096, '\0') + strScript);
    stTool.FileOffset = 4096;
    stTool.FileLength = static_cast<uint32_t>(strScript.size());
    stPara.UpdateType = 0x0e3;
    stInstall = {&stPara, 0x0e3, "All.bin", strPkg.c_str(), nullptr, 0};
    stPaths = {strTool.c_str(), strRamPkg.c_str(), strRam.c_str(), strProgress.c_str()};
  }
  std::vector<std::string> Words() const {
    std::vector<std::string> v;
    std::string strAll = test::ReadFile(strRecord);
    for (size_t p = 0, e; p < strAll.size(); p = e + 1) {
      e = strAll.find('\n', p);
      v.push_back(strAll.substr(p, e - p));
    }
    return v;
  }
};

}  // namespace

TEST(SelfReplace, PackageOnDiskIsCopiedToRamLinkedAndHandedOver) {
  FIXTURE_S f;
  struct statfs stFs {};
  ASSERT_EQ(statfs(f.strPkgDir.c_str(), &stFs), 0);
  ASSERT_FALSE(PLATFORM_IsRamFsType(static_cast<uint32_t>(stFs.f_type))) << UPDATE_TEST_DISK_DIR " is in RAM";
  f.stPara.ForceFlag = 1;
  test::WriteFile(f.dir.file("status"), "7");
  UPDATE_LINK_S stLink{};
  test::StdoutCapture stOut;
  EXPECT_EQ(UPDATE_SelfReplaceWith(&f.stInstall, &f.stTool, &stLink, &f.stPaths), 7);
  const std::string strOut = stOut.Take();
  EXPECT_NE(strOut.find("after encode, szUpdatePara: all  -f -w\n"), std::string::npos) << strOut;
  EXPECT_NE(strOut.find("update file " + f.strPkg + " in fs 0x"), std::string::npos) << strOut;
  EXPECT_NE(strOut.find("(neither 0x1021994 nor 0x858458f6).\n"), std::string::npos) << strOut;
  EXPECT_NE(strOut.find("update relocate " + f.strPkg + " -> " + f.strRamPkg + "\n"), std::string::npos);
  EXPECT_EQ(f.Words(), (std::vector<std::string>{"update", "-local", f.strRam, "all", "-f", "-w", "-loop"}));
  EXPECT_EQ(test::ReadFile(f.strRamPkg), test::ReadFile(f.strPkg));
  EXPECT_EQ(test::ReadFile(f.strProgress), "20");
  EXPECT_STREQ(stLink.szLinkName, (f.strRam + "/lnAll.bin").c_str());
  EXPECT_STREQ(stLink.szBinName, f.strRamPkg.c_str());
  EXPECT_TRUE(stLink.bLinked);
  struct stat stA {
  }, stB{};
  ASSERT_EQ(stat(stLink.szLinkName, &stA), 0);
  ASSERT_EQ(stat(stLink.szBinName, &stB), 0);
  EXPECT_EQ(stA.st_ino, stB.st_ino);
  upd::ResetJobState();
}

TEST(SelfReplace, PackageAlreadyInPlaceKeepsItsDirectoryAndAnExistingLinkName) {
  FIXTURE_S f;
  f.stPaths.pszPackage = f.strPkg.c_str();  // the package is the RAM package itself: not examined, not copied
  f.stInstall.ulMask = 0x041;
  f.stInstall.pszImageName = "uImage.bin";
  test::WriteFile(f.strPkgDir + "/lnuImage.bin", "someone else's");
  UPDATE_LINK_S stLink{};
  test::StdoutCapture stOut;
  EXPECT_EQ(UPDATE_SelfReplaceWith(&f.stInstall, &f.stTool, &stLink, &f.stPaths), 0);
  const std::string strOut = stOut.Take();
  EXPECT_EQ(strOut.find("relocate"), std::string::npos) << strOut;
  EXPECT_EQ(strOut.find(" in fs 0x"), std::string::npos) << strOut;
  EXPECT_EQ(f.Words(), (std::vector<std::string>{"update", "-local", f.strPkgDir + "/", "uImage", "-w", "-loop"}));
  EXPECT_STREQ(stLink.szLinkName, (f.strPkgDir + "//lnuImage.bin").c_str());
  EXPECT_FALSE(stLink.bLinked);
  EXPECT_EQ(test::ReadFile(f.strPkgDir + "/lnuImage.bin"), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(f.strRamPkg));
  upd::ResetJobState();
}

TEST(SelfReplace, FailuresBeforeTheLaunch) {
  {  // the tool cannot be extracted: nothing else happens
    FIXTURE_S f;
    f.stInstall.pszBinFile = "/nonexistent/Program.bin";
    UPDATE_LINK_S stLink{};
    EXPECT_EQ(UPDATE_SelfReplaceWith(&f.stInstall, &f.stTool, &stLink, &f.stPaths), -1);
    EXPECT_FALSE(std::filesystem::exists(f.strProgress));
    EXPECT_FALSE(std::filesystem::exists(f.strRecord));
  }
  {  // a package in place whose name lacks "Program.bin": refused after the extraction
    FIXTURE_S f;
    const std::string strOther = f.strPkgDir + "/pkg.bin";
    std::filesystem::copy_file(f.strPkg, strOther);
    f.stInstall.pszBinFile = strOther.c_str();
    f.stPaths.pszPackage = strOther.c_str();
    UPDATE_LINK_S stLink{};
    test::StdoutCapture stOut;
    EXPECT_EQ(UPDATE_SelfReplaceWith(&f.stInstall, &f.stTool, &stLink, &f.stPaths), -1);
    EXPECT_NE(stOut.Take().find("update invalid bin file " + strOther + " (no Program.bin).\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.strTool));
    EXPECT_FALSE(std::filesystem::exists(f.strRecord));
  }
  {  // the copy into RAM fails: the copy's status, logged with the command
    FIXTURE_S f;
    const std::string strNoDir = f.dir.file("missing/Program.bin");
    f.stPaths.pszPackage = strNoDir.c_str();
    upd::OpenLogWith(f.dir.file("update.log").c_str());
    UPDATE_LINK_S stLink{};
    EXPECT_EQ(UPDATE_SelfReplaceWith(&f.stInstall, &f.stTool, &stLink, &f.stPaths), 1);
    upd::CloseLog();
    EXPECT_NE(test::ReadFile(f.dir.file("update.log"))
                  .find("relocate cmd /bin/cp -f " + f.strPkg + " " + strNoDir + " failed."),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(f.strRecord));
  }
}

TEST(SelfReplace, LinkAndFileSystemQueries) {
  test::TempDir dir;
  UPDATE_LINK_S stLink{};
  snprintf(stLink.szBinName, sizeof(stLink.szBinName), "%s", dir.file("Program.bin").c_str());
  snprintf(stLink.szLinkName, sizeof(stLink.szLinkName), "%s", dir.file("lnAll.bin").c_str());
  test::StdoutCapture stOut;
  EXPECT_EQ(UPDATE_LinkPackage(&stLink), -1);
  EXPECT_EQ(UPDATE_IsRamFile(dir.file("none").c_str()), 0);
  EXPECT_EQ(UPDATE_NeedRelocate(dir.file("none").c_str()), 1);
  EXPECT_EQ(stOut.Take(), "failed to create hard link " + dir.file("lnAll.bin") + " for " + dir.file("Program.bin") +
                              ", error No such file or directory\n"
                              "update check fs of file " +
                              dir.file("none") +
                              " error No such file or directory.\n"
                              "update check fs of file " +
                              dir.file("none") + " error No such file or directory.\n");
  test::WriteFile(stLink.szBinName, "pkg");
  EXPECT_EQ(UPDATE_LinkPackage(&stLink), 0);
  EXPECT_EQ(test::ReadFile(stLink.szLinkName), "pkg");
  test::StdoutCapture stQuiet;
  EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0);  // decided by the name alone
  EXPECT_EQ(stQuiet.Take(), "");
}
