// SPDX-License-Identifier: Apache-2.0
// Resource guards and the signal-resuming read/write calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/guards.h"
#include "test_support.h"

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

void IgnoreSignal(int /*iSignal*/) {}

// Installs a handler without SA_RESTART, so a blocked read or write returns
// EINTR when the signal arrives; restores the old one on the way out.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction stAct {};
    stAct.sa_handler = IgnoreSignal;
    sigemptyset(&stAct.sa_mask);
    stAct.sa_flags = 0;
    sigaction(SIGUSR1, &stAct, &m_stOld);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &m_stOld, nullptr); }

 private:
  struct sigaction m_stOld {};
};

}  // namespace

TEST(Guards, FdGuardClosesOnScopeExitResetAndClose) {
  int aiPipe[2];
  ASSERT_EQ(pipe(aiPipe), 0);
  {
    upd::FdGuard guard(aiPipe[0]);
    EXPECT_TRUE(guard.Valid());
    EXPECT_EQ(guard.Get(), aiPipe[0]);
  }
  EXPECT_FALSE(IsOpen(aiPipe[0]));

  upd::FdGuard guard;
  EXPECT_FALSE(guard.Valid());
  guard.Reset(aiPipe[1]);
  EXPECT_TRUE(IsOpen(aiPipe[1]));
  EXPECT_EQ(guard.Close(), 0);
  EXPECT_FALSE(guard.Valid());
  EXPECT_FALSE(IsOpen(aiPipe[1]));
  EXPECT_EQ(guard.Close(), 0);  // nothing held: nothing to report
}

TEST(Guards, FilePointersCloseTheirStreams) {
  test::TempDir dir;
  const std::string strPath = dir.file("f");
  int fd = -1;
  {
    upd::FilePtr pFile(fopen(strPath.c_str(), "w"));
    ASSERT_TRUE(pFile);
    fd = fileno(pFile.get());
    ASSERT_EQ(fputs("abc", pFile.get()), 1);
  }
  EXPECT_FALSE(IsOpen(fd));
  char sz[8] = {};
  {
    upd::PipePtr pPipe(popen(("cat " + strPath).c_str(), "r"));
    ASSERT_TRUE(pPipe);
    ASSERT_NE(fgets(sz, sizeof(sz), pPipe.get()), nullptr);
  }
  EXPECT_STREQ(sz, "abc");  // the stream was flushed when its guard closed it
}

TEST(Guards, ReadAndWriteResumeAfterASignal) {
  InterruptingSignal stSignal;
  int aiPipe[2];
  ASSERT_EQ(pipe(aiPipe), 0);
  upd::FdGuard rd(aiPipe[0]);
  upd::FdGuard wr(aiPipe[1]);
  const pthread_t self = pthread_self();
  // The signal lands while the read blocks; the data comes only after it.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)upd::WriteRetry(wr.Get(), "xy", 2);
  });
  char ac[4] = {};
  const ssize_t lGot = upd::ReadFull(rd.Get(), ac, 2);
  writer.join();
  EXPECT_EQ(lGot, 2);
  EXPECT_EQ(std::string(ac, 2), "xy");
}

TEST(Guards, FullReadsAndWritesReportCountsAndErrors) {
  test::TempDir dir;
  const std::string strPath = dir.file("f");
  upd::FdGuard wr(open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(wr.Valid());
  EXPECT_EQ(upd::WriteFull(wr.Get(), "abcdef", 6), 6);
  EXPECT_EQ(upd::WriteAll(wr.Get(), "gh", 2), 0);
  EXPECT_EQ(upd::WriteAll(wr.Get(), "", 0), 0);
  char ac[16] = {};
  EXPECT_EQ(upd::ReadFull(wr.Get(), ac, 4), -1);  // write-only: nothing read is the error
  EXPECT_EQ(errno, EBADF);

  upd::FdGuard rd(open(strPath.c_str(), O_RDONLY));
  ASSERT_TRUE(rd.Valid());
  EXPECT_EQ(upd::WriteAll(rd.Get(), "x", 1), -1);
  EXPECT_EQ(upd::WriteFull(rd.Get(), "x", 1), -1);
  EXPECT_EQ(upd::ReadFull(rd.Get(), ac, sizeof(ac)), 8);  // up to the end of the file
  EXPECT_EQ(std::string(ac, 8), "abcdefgh");
  EXPECT_EQ(upd::ReadFull(rd.Get(), ac, sizeof(ac)), 0);
  EXPECT_EQ(upd::PreadRetry(rd.Get(), ac, 3, 5), 3);
  EXPECT_EQ(std::string(ac, 3), "fgh");
}
