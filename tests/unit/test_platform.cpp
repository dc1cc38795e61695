// SPDX-License-Identifier: Apache-2.0
// Platform wrappers run against real objects of this host that stand in for
// the device: files and links in a private directory, a pseudo-terminal, a
// child process. No test touches a fixed path of the system or signals init.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/device.h"
#include "platform/sysctl.h"
#include "platform/terminal.h"
#include "test_support.h"

namespace {

// A descriptor closed at the end of the scope.
struct Fd {
  // Ownership passes to this object with construction. A negative value, as left by a failed open,
  // is kept so that the test can assert on it, and the destructor then skips the close.
  int iFd;
  explicit Fd(int i) : iFd(i) {}
  ~Fd() {
    if (iFd >= 0) close(iFd);
  }
  // Copying is deleted because two copies would close the same number twice, and the second close
  // could hit a descriptor opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Compares member by member, so padding bytes in the structure cannot make equal settings look
// different. The control characters are an array and need memcmp.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

// EXPECT is used because a fatal assertion cannot return from a function that has a result. If
// tcgetattr fails, the test is marked failed and the caller gets an all-zero structure.
termios Settings(int iFd) {
  termios st{};
  EXPECT_EQ(tcgetattr(iFd, &st), 0);
  return st;
}

// A pseudo-terminal whose slave side starts in the usual cooked, echoing mode.
struct Pty {
  int iMaster = -1;
  int iSlave = -1;
  Pty() {
    EXPECT_EQ(openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr), 0);
    termios st = Settings(iSlave);
    // The flags are forced on so that the guard has something to clear. With ECHONL already off,
    // for example, a guard that forgot it would still pass.
    st.c_lflag |= ECHO | ECHONL | ICANON | ISIG;
    EXPECT_EQ(tcsetattr(iSlave, TCSANOW, &st), 0);
  }
  ~Pty() {
    close(iSlave);
    close(iMaster);
  }
};

}  // namespace

// An ioctl on a regular file fails with ENOTTY and on descriptor -1 with EBADF, so both errors can
// be provoked without any flash hardware.
TEST(Platform, DeviceRequestsOnSomethingThatIsNoDeviceFailWithTheSystemError) {
  test::TempDir dir;
  test::WriteFile(dir.file("image"), std::string(4096, '\xff'));
  Fd fd(open(dir.file("image").c_str(), O_RDWR));
  ASSERT_GE(fd.iFd, 0);

  MTD_INFO_S stInfo{};
  FLASH_ERASE_INFO_S stErase = {0, 0x20000};
  NVRAM_ITEM_S stItem{};
  PLATFORM_FillNvramItem(&stItem, "sync_mmap", "1");
  struct Case {
    const char* pszName;
    std::function<int(int)> fn;
  };
  const Case kCases[] = {
      {"MEMGETINFO", [&](int iFd) { return PLATFORM_MtdGetInfo(iFd, &stInfo); }},
      {"MEMERASE", [&](int iFd) { return PLATFORM_MtdErase(iFd, &stErase); }},
      {"MEMGETBADBLOCK", [&](int iFd) { return PLATFORM_MtdGetBadBlock(iFd, 0x20000); }},
      {"nvram set", [&](int iFd) { return PLATFORM_NvramSet(iFd, &stItem); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    errno = 0;
    int iRet = c.fn(fd.iFd);
    // errno is copied before the first EXPECT, since the assertion machinery may itself make calls
    // that change it. Clearing it before the call rules out a value left by an earlier case.
    int iErr = errno;
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(iErr, ENOTTY);
    errno = 0;
    iRet = c.fn(-1);
    iErr = errno;
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(iErr, EBADF);
  }
  EXPECT_EQ(test::ReadFile(dir.file("image")), std::string(4096, '\xff')) << "the file is left alone";
}

TEST(Platform, NvramRecordIsZeroFilledAndCutToItsFields) {
  NVRAM_ITEM_S stItem;
  // The record is filled with a visible byte first, so each zero found later must have been
  // written by the fill function.
  memset(&stItem, 'Z', sizeof(stItem));
  PLATFORM_FillNvramItem(&stItem, "sync_mmap", "1");
  EXPECT_STREQ(stItem.szName, "sync_mmap");
  EXPECT_STREQ(stItem.szValue, "1");
  // The scan starts at the terminator, index 9 for "sync_mmap", and runs to the end of the field.
  // ASSERT stops at the first stray byte instead of reporting hundreds.
  for (size_t i = strlen("sync_mmap"); i < sizeof(stItem.szName); ++i) ASSERT_EQ(stItem.szName[i], '\0') << i;
  for (size_t i = 1; i < sizeof(stItem.szValue); ++i) ASSERT_EQ(stItem.szValue[i], '\0') << i;

  const std::string strLongName(100, 'n');
  const std::string strLongValue(2000, 'v');
  // The same record is filled again, now with oversized input. Of 100 name characters 63 stay, and
  // of 2000 value characters 1023 stay, each followed by a NUL.
  PLATFORM_FillNvramItem(&stItem, strLongName.c_str(), strLongValue.c_str());
  EXPECT_EQ(std::string(stItem.szName), std::string(63, 'n'));
  EXPECT_EQ(std::string(stItem.szValue), std::string(1023, 'v'));
}

TEST(Platform, FileSystemTypeOfAPath) {
  test::TempDir dir;
  unsigned long ulType = 0;
  ASSERT_EQ(PLATFORM_GetFsType(dir.path().c_str(), &ulType), 0);
  EXPECT_NE(ulType, 0u);
  // Where unsigned long has 64 bits, a sign-extended type such as 0x858458f6 would become
  // 0xffffffff858458f6 and match no constant. This bound catches that.
  EXPECT_LE(ulType, 0xffffffffu) << "always the 32-bit number";
  errno = 0;
  EXPECT_EQ(PLATFORM_GetFsType(dir.file("absent").c_str(), &ulType), -1);
  EXPECT_EQ(errno, ENOENT);

  struct Case {
    unsigned long ulType;
    bool bRam;
  };
  const Case kCases[] = {{0x1021994, true}, {0x858458f6, true}, {0xef53, false}, {0x73717368, false}, {0, false}};
  for (const Case& c : kCases) EXPECT_EQ(PLATFORM_IsRamFsType(c.ulType), c.bRam) << std::hex << c.ulType;
}

TEST(Platform, ReadLinkNeedsRoomForTheTerminatingNul) {
  test::TempDir dir;
  const std::string strFits(63, 'f');
  const std::string strTooLong(64, 'l');
  // The slash replaces the first letter, so the targets are exactly 63 and 64 characters long.
  // Neither target exists, which is fine because symlink does not check it.
  ASSERT_EQ(symlink(("/" + strFits.substr(1)).c_str(), dir.file("fits").c_str()), 0);
  ASSERT_EQ(symlink(("/" + strTooLong.substr(1)).c_str(), dir.file("toolong").c_str()), 0);
  test::WriteFile(dir.file("plain"), "x");
  struct Case {
    const char* pszLink;
    int iRet;
    int iErrno;
  };
  const Case kCases[] = {{"fits", 63, 0}, {"toolong", -1, ENAMETOOLONG}, {"absent", -1, ENOENT}, {"plain", -1, EINVAL}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszLink);
    // With 64 bytes the 63-character target leaves one byte for the NUL. The 64-character one
    // would fill the buffer completely, so it must be reported as ENAMETOOLONG and not returned
    // cut.
    char szBuf[64];
    errno = 0;
    EXPECT_EQ(PLATFORM_ReadLink(dir.file(c.pszLink).c_str(), szBuf, sizeof(szBuf)), c.iRet);
    if (c.iRet >= 0) {
      EXPECT_EQ(std::string(szBuf), "/" + strFits.substr(1));
    } else {
      EXPECT_EQ(errno, c.iErrno);
    }
  }
}

TEST(Platform, SyncAndSignalEndsTheProcessWithSigterm) {
  pid_t pid = fork();
  // A failed fork has to stop the test here, because a pid of -1 given to kill addresses every
  // process the caller may signal.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child only waits. The loop keeps it alive should pause return after a handled signal, so
    // SIGTERM is what ends it.
    for (;;) pause();
  }
  EXPECT_EQ(PLATFORM_SyncAndSignal(pid), 0);
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(iStatus));
  EXPECT_EQ(WTERMSIG(iStatus), SIGTERM);
}

TEST(Platform, ResetFileGetsOneCharacterAndIsNeverCreated) {
  test::TempDir dir;
  test::WriteFile(dir.file("test"), "");
  EXPECT_EQ(PLATFORM_WriteResetWith(dir.file("test").c_str()), 0);
  EXPECT_EQ(test::ReadFile(dir.file("test")), "r");

  errno = 0;
  // The file must already exist: a missing one gives ENOENT, and the access check proves that the
  // attempt did not create it.
  EXPECT_EQ(PLATFORM_WriteResetWith(dir.file("absent").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(access(dir.file("absent").c_str(), F_OK), -1);
}

TEST(Platform, CountsLinesBeginningWithThePrefix) {
  test::TempDir dir;
  std::string strMtd = "dev:    size   erasesize  name\n";
  for (int i = 0; i < 8; ++i) strMtd += "mtd" + std::to_string(i) + ": 00080000 00020000 \"part\"\n";
  test::WriteFile(dir.file("mtd"), strMtd);
  // Only "mtdX" and the last line count, giving 2. The indented line, the upper-case one and
  // "xmtd" do not start with the prefix. The 5000-character line exercises long input, and the
  // last line has no newline but still counts.
  test::WriteFile(dir.file("mixed"), " mtd0: indented\nmtdX\nMTD1\nxmtd\n" + std::string(5000, 'a') + "\nmtd9 last");
  test::WriteFile(dir.file("empty"), "");
  struct Case {
    const char* pszFile;
    int iCount;
  };
  const Case kCases[] = {{"mtd", 8}, {"mixed", 2}, {"empty", 0}};
  for (const Case& c : kCases) {
    EXPECT_EQ(PLATFORM_CountLinesWithPrefix(dir.file(c.pszFile).c_str(), "mtd"), c.iCount) << c.pszFile;
  }
  errno = 0;
  EXPECT_EQ(PLATFORM_CountLinesWithPrefix(dir.file("absent").c_str(), "mtd"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Platform, TerminalGuardAppliesEchoOffThenRawAndRestoresExactly) {
  Pty pty;
  const termios stBefore = Settings(pty.iSlave);
  {
    // The inner scope ends the guard's life before the final check, so that check also covers what
    // the destructor does.
    upd::plat::TerminalGuard guard(pty.iSlave);
    ASSERT_TRUE(guard.IsSaved());
    ASSERT_EQ(guard.EchoOff(), 0);
    termios stEcho = Settings(pty.iSlave);
    EXPECT_EQ(stEcho.c_lflag & (ECHO | ECHONL), 0u);
    EXPECT_EQ(stEcho.c_lflag & ICANON, stBefore.c_lflag & ICANON) << "only the echo changes";
    EXPECT_EQ(stEcho.c_iflag, stBefore.c_iflag);

    ASSERT_EQ(guard.MakeRaw(), 0);
    // The expected state is built from the original in the same order as the guard's calls, echo
    // flags first and cfmakeraw second, and then compared as a whole.
    termios stExpected = stBefore;
    stExpected.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    cfmakeraw(&stExpected);
    EXPECT_TRUE(SameSettings(Settings(pty.iSlave), stExpected));
    EXPECT_EQ(Settings(pty.iSlave).c_lflag & (ICANON | ISIG | ECHO), 0u);

    ASSERT_EQ(guard.Restore(), 0);
    EXPECT_TRUE(SameSettings(Settings(pty.iSlave), stBefore));

    // After an explicit restore the guard changes nothing more, not even on
    // its way out.
    termios stLater = stBefore;
    // These settings differ from the saved ones in ECHO alone, so a second restore by the guard
    // would be visible as ECHO coming back on.
    stLater.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(pty.iSlave, TCSANOW, &stLater), 0);
    const int iRet = guard.EchoOff();
    const int iErr = errno;
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(iErr, EINVAL);
  }
  // The guard is destroyed by now. ECHO still being off shows that its destructor did not write
  // the saved settings again.
  EXPECT_EQ(Settings(pty.iSlave).c_lflag & ECHO, 0u);
}

TEST(Platform, TerminalGuardRestoresOnEveryWayOut) {
  Pty pty;
  const termios stBefore = Settings(pty.iSlave);
  // Each call builds its own guard and leaves at a different point: 1 means left with echo off, 2
  // left in raw mode, -1 a guard call failed. The guard's destructor runs on each return.
  auto pfnLeaveEarly = [&](bool bRaw) {
    upd::plat::TerminalGuard guard(pty.iSlave);
    if (guard.EchoOff() != 0) return -1;
    if (!bRaw) return 1;  // an early return with echo off
    if (guard.MakeRaw() != 0) return -1;
    errno = EINTR;  // the caller's errno survives the guard
    return 2;
  };
  EXPECT_EQ(pfnLeaveEarly(false), 1);
  EXPECT_TRUE(SameSettings(Settings(pty.iSlave), stBefore));
  EXPECT_EQ(pfnLeaveEarly(true), 2);
  // The destructor restored the terminal after errno was set to EINTR, so the value seen here has
  // passed through that restore.
  EXPECT_EQ(errno, EINTR);
  EXPECT_TRUE(SameSettings(Settings(pty.iSlave), stBefore));
}

TEST(Platform, TerminalGuardOnSomethingThatIsNoTerminalAppliesNothing) {
  int aiPipe[2];
  ASSERT_EQ(pipe(aiPipe), 0);
  Fd rd(aiPipe[0]);
  Fd wr(aiPipe[1]);
  // A pipe has no terminal settings to save. The guard stays usable but inert: changes fail with
  // ENOTTY, while Restore has nothing to undo and reports success.
  upd::plat::TerminalGuard guard(rd.iFd);
  EXPECT_FALSE(guard.IsSaved());
  // errno is cleared after the construction, so ENOTTY must be set by EchoOff itself and cannot be
  // a leftover of the failed save.
  errno = 0;
  EXPECT_EQ(guard.EchoOff(), -1);
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;
  EXPECT_EQ(guard.MakeRaw(), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(guard.Restore(), 0);
}
