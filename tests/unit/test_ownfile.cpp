// SPDX-License-Identifier: Apache-2.0
// Working files in shared folders, against real files, links and folders of
// this host in a private directory: what stood at a name is removed without
// following any link, the new file is ours with exactly its mode, and the
// trust checks tell the tool's own files from anyone else's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/ownfile.h"
#include "test_support.h"

namespace {

struct PLANT_S {
  const char* pszName;
  std::function<void(const test::TempDir&, const std::string&)> fnPlant;  // puts something at the name
};

// What another user could leave at a working file's name. The victim and
// the outside folder stand for files of root's elsewhere.
const PLANT_S kPlants[] = {
    {"nothing", [](const test::TempDir&, const std::string&) {}},
    {"a file anyone may write",
     [](const test::TempDir&, const std::string& strAt) {
       test::WriteFile(strAt, "planted");
       chmod(strAt.c_str(), 0666);
     }},
    {"a link to a victim",
     [](const test::TempDir& dir, const std::string& strAt) {
       ASSERT_EQ(symlink(dir.file("victim").c_str(), strAt.c_str()), 0);
     }},
    {"a dangling link",
     [](const test::TempDir& dir, const std::string& strAt) {
       ASSERT_EQ(symlink(dir.file("gone").c_str(), strAt.c_str()), 0);
     }},
    {"a folder tree with a link out",
     [](const test::TempDir& dir, const std::string& strAt) {
       std::filesystem::create_directories(strAt + "/sub/deeper");
       test::WriteFile(strAt + "/sub/deeper/f", "x");
       ASSERT_EQ(symlink(dir.file("outside").c_str(), (strAt + "/sub/out").c_str()), 0);
     }},
    {"a FIFO", [](const test::TempDir&, const std::string& strAt) { ASSERT_EQ(mkfifo(strAt.c_str(), 0666), 0); }},
};

class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(m_dir.file("victim"), "root's");
    std::filesystem::create_directory(m_dir.file("outside"));
    test::WriteFile(m_dir.file("outside/keep"), "keep");
  }
  void ExpectElsewhereIntact(const char* pszCase) {
    EXPECT_EQ(test::ReadFile(m_dir.file("victim")), "root's") << pszCase;
    EXPECT_EQ(test::ReadFile(m_dir.file("outside/keep")), "keep") << pszCase;
  }
  static void ExpectOwnFile(const std::string& strPath, mode_t mode, const char* pszCase) {
    struct stat stSt {};
    ASSERT_EQ(lstat(strPath.c_str(), &stSt), 0) << pszCase;
    EXPECT_TRUE(S_ISREG(stSt.st_mode)) << pszCase;
    EXPECT_EQ(stSt.st_mode & 07777, mode) << pszCase;
    EXPECT_TRUE(upd::IsOwnFile(strPath.c_str())) << pszCase;
  }
  test::TempDir m_dir;
};

TEST_F(OwnFileTest, CreateTakesTheNameWhateverStoodThere) {
  const std::string strAt = m_dir.file("work");
  const mode_t old = umask(077);  // the mode is exact, whatever the mask
  for (const PLANT_S& p : kPlants) {
    p.fnPlant(m_dir, strAt);
    int iFd = upd::CreateOwnFile(strAt.c_str(), 0644, O_WRONLY);
    ASSERT_GE(iFd, 0) << p.pszName;
    ASSERT_EQ(write(iFd, "ours", 4), 4);
    close(iFd);
    ExpectOwnFile(strAt, 0644, p.pszName);
    EXPECT_EQ(test::ReadFile(strAt), "ours") << p.pszName;
    ExpectElsewhereIntact(p.pszName);
    std::filesystem::remove(strAt);
  }
  umask(old);
}

TEST_F(OwnFileTest, OpenReusesOnlyTheToolsOwnSingleNamedFile) {
  const std::string strAt = m_dir.file("progress");
  int iFd = upd::CreateOwnFile(strAt.c_str(), 0644);
  ASSERT_GE(iFd, 0);
  close(iFd);
  struct stat stFirst {};
  ASSERT_EQ(stat(strAt.c_str(), &stFirst), 0);
  iFd = upd::OpenOwnFile(strAt.c_str(), 0644, O_WRONLY, true);
  ASSERT_GE(iFd, 0);
  close(iFd);
  struct stat stAgain {};
  ASSERT_EQ(stat(strAt.c_str(), &stAgain), 0);
  EXPECT_EQ(stAgain.st_ino, stFirst.st_ino) << "its own file is reused";

  // A second name (a hard link another user could make) or a mode others may
  // write: replaced by a new file, the other name's content kept.
  ASSERT_EQ(link(strAt.c_str(), m_dir.file("second").c_str()), 0);
  test::WriteFile(m_dir.file("second"), "other");
  iFd = upd::OpenOwnFile(strAt.c_str(), 0644, O_WRONLY, true);
  ASSERT_GE(iFd, 0);
  close(iFd);
  EXPECT_EQ(test::ReadFile(m_dir.file("second")), "other");
  ExpectOwnFile(strAt, 0644, "hard link");
  chmod(strAt.c_str(), 0666);
  EXPECT_FALSE(upd::IsOwnFile(strAt.c_str()));
  iFd = upd::OpenOwnFile(strAt.c_str(), 0644, O_WRONLY, false);
  ASSERT_GE(iFd, 0);
  close(iFd);
  ExpectOwnFile(strAt, 0644, "writable by others");

  for (const PLANT_S& p : kPlants) {
    std::filesystem::remove_all(strAt);
    p.fnPlant(m_dir, strAt);
    iFd = upd::OpenOwnFile(strAt.c_str(), 0644, O_WRONLY, true);
    ASSERT_GE(iFd, 0) << p.pszName;
    close(iFd);
    ExpectOwnFile(strAt, 0644, p.pszName);
    ExpectElsewhereIntact(p.pszName);
  }
}

TEST_F(OwnFileTest, PrivatePathNeedsEveryFolderChangeableByItsOwnerAlone) {
  std::filesystem::create_directories(m_dir.file("a/b"));
  const std::string strFile = m_dir.file("a/b/Program.bin");
  test::WriteFile(strFile, "pkg");
  chmod(strFile.c_str(), 0644);
  EXPECT_TRUE(upd::IsPrivatePath(strFile.c_str()));
  struct CASE_S {
    const char* pszName;
    std::string strChmod;  // the path whose mode changes
    mode_t mode;
    bool bPrivate;
  } const astCases[] = {
      {"the file writable by its group", strFile, 0664, false},
      {"a folder writable by others", m_dir.file("a"), 0777, false},
      {"a sticky folder writable by others", m_dir.file("a"), 01777, true},
  };
  for (const CASE_S& c : astCases) {
    struct stat stSt {};
    ASSERT_EQ(stat(c.strChmod.c_str(), &stSt), 0);
    chmod(c.strChmod.c_str(), c.mode);
    EXPECT_EQ(upd::IsPrivatePath(strFile.c_str()), c.bPrivate) << c.pszName;
    chmod(c.strChmod.c_str(), stSt.st_mode & 07777);
  }
  // A link among the folders could be turned elsewhere after the check.
  ASSERT_EQ(symlink(m_dir.file("a").c_str(), m_dir.file("l").c_str()), 0);
  EXPECT_FALSE(upd::IsPrivatePath(m_dir.file("l/b/Program.bin").c_str()));
  EXPECT_FALSE(upd::IsPrivatePath(m_dir.file("a/b/missing").c_str()));
  if (geteuid() == 0) {  // a file of another user
    ASSERT_EQ(chown(strFile.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(upd::IsOwnFile(strFile.c_str()));
    EXPECT_FALSE(upd::IsPrivatePath(strFile.c_str()));
  }
}

TEST_F(OwnFileTest, DirectoryCopyAndMoveTakeTheirNames) {
  const std::string strDir = m_dir.file("oem");
  const std::string strTo = m_dir.file("copy");
  const std::string strMoved = m_dir.file("logo");
  test::WriteFile(m_dir.file("source"), "program bytes");
  for (const PLANT_S& p : kPlants) {
    for (const std::string& strAt : {strDir, strTo, strMoved}) p.fnPlant(m_dir, strAt);
    ASSERT_EQ(upd::CreateOwnDir(strDir.c_str(), 0700), 0) << p.pszName;
    struct stat stSt {};
    ASSERT_EQ(lstat(strDir.c_str(), &stSt), 0);
    EXPECT_TRUE(S_ISDIR(stSt.st_mode)) << p.pszName;
    EXPECT_EQ(stSt.st_mode & 07777, 0700u) << p.pszName;
    ASSERT_EQ(upd::CopyToOwnFile(m_dir.file("source").c_str(), strTo.c_str(), 0700), 0) << p.pszName;
    ExpectOwnFile(strTo, 0700, p.pszName);
    EXPECT_EQ(test::ReadFile(strTo), "program bytes");
    test::WriteFile(strDir + "/piece", "piece");
    ASSERT_EQ(upd::MoveToName((strDir + "/piece").c_str(), strMoved.c_str()), 0) << p.pszName;
    EXPECT_EQ(test::ReadFile(strMoved), "piece") << p.pszName;
    ExpectElsewhereIntact(p.pszName);
    for (const std::string& strAt : {strDir, strTo, strMoved}) std::filesystem::remove_all(strAt);
  }
  // A source that is no regular file leaves nothing at the target.
  EXPECT_EQ(upd::CopyToOwnFile(m_dir.path().c_str(), strTo.c_str(), 0600), -1);
  EXPECT_FALSE(std::filesystem::exists(strTo));
}

}  // namespace
