// SPDX-License-Identifier: Apache-2.0
// The package stream (see stream.h).
#include "fetch/stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "fetch/http.h"
#include "platform/exec.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace upd {

namespace {

// Runs a package transfer on a producer thread and passes its bytes through a socket pair to the
// job that reads them. Start makes the pair and launches RunCloud or RunClient; the job calls Read
// or ReadFull until the end and then Finish, which joins the thread and returns its result. The
// producer shuts down its sending side when it is done, which the reader sees as the end of the
// stream. Since that looks the same after a failure, only Finish tells whether the package is
// complete.
constexpr const char* kMod = "update";
constexpr size_t kForwardChunk = size_t{64} * 1024;

// The clients' own word for their standard output as the local file.
constexpr const char* kStdoutFile = "-";

// Sends all n bytes: false when the reader is gone.
bool SendAll(int iFd, const unsigned char* pucData, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished reader into an error return; without it SIGPIPE could end the
    // whole process. A short send is normal and the loop sends the rest.
    const ssize_t lSent = send(iFd, pucData, n, MSG_NOSIGNAL);
    if (lSent < 0 && errno == EINTR) continue;
    if (lSent <= 0) return false;
    pucData += lSent;
    n -= static_cast<size_t>(lSent);
  }
  return true;
}

// One client attempt: its standard output forwarded past the first ullSkip
// bytes (the ones the reader already has). The client's exit status; the
// bytes forwarded are added to *pullSent. *pbReaderGone when the job stopped
// reading.
int RunAttempt(const TRANSFER_CMD_S& stCmd, int iSendFd, uint64_t ullSkip, uint64_t* pullSent, bool* pbReaderGone) {
  int aiPipe[2];
  // O_CLOEXEC keeps stray copies of the pipe ends out of started programs; a leaked write end
  // would hold back the end of the stream.
  if (pipe2(aiPipe, O_CLOEXEC) != 0) {
    UPD_LOG_ECHO(kMod, "loading failed: no pipe (%s)", strerror(errno));
    return -1;
  }
  FdGuard stIn(aiPipe[0]);
  FdGuard stOut(aiPipe[1]);
  FdGuard stErr(open(path::kUpdateLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  int iStatus = -1;
  // The client runs on its own thread because its output must be drained meanwhile: a full pipe
  // would block it for good.
  std::thread thClient([&] {
    EXEC_IO_S stIo;
    stIo.iStdoutFd = stOut.Get();
    stIo.iStderrFd = stErr.Get();
    iStatus = UPDATE_ExecArgv(const_cast<char* const*>(stCmd.apszArgv), &stIo);
    // While this process holds a write end, read cannot return 0, even after the client has
    // exited.
    stOut.Reset();  // the reader below sees the end
  });
  static unsigned char s_aucBuf[kForwardChunk];  // one producer at a time
  uint64_t ullAt = 0;
  for (;;) {
    const ssize_t lRead = read(stIn.Get(), s_aucBuf, sizeof(s_aucBuf));
    if (lRead < 0 && errno == EINTR) continue;
    if (lRead <= 0) break;
    const uint64_t ullEnd = ullAt + static_cast<uint64_t>(lRead);
    // A retried client starts from byte 0 again. With 100000 bytes to skip and full 65536-byte
    // reads, the first is dropped, the second is sent from offset 34464 (31072 bytes), and later
    // ones go whole.
    if (ullEnd > ullSkip) {
      const size_t ulFrom = ullAt < ullSkip ? static_cast<size_t>(ullSkip - ullAt) : 0;
      if (!SendAll(iSendFd, s_aucBuf + ulFrom, static_cast<size_t>(lRead) - ulFrom)) {
        *pbReaderGone = true;
        break;
      }
      *pullSent += static_cast<uint64_t>(lRead) - ulFrom;
    }
    ullAt = ullEnd;
  }
  // Must come before the join: a client blocked on a full pipe would otherwise never end, nor
  // would the join.
  stIn.Reset();  // a client still writing gets a broken pipe and ends
  thClient.join();
  return iStatus;
}

}  // namespace

bool CanStreamTransfer(uint16_t usTransType) {
  const TRANSFER_S& stRow = TransferOf(usTransType);
  return stRow.pfnBuild != nullptr || stRow.pfnDownload != nullptr;
}

// Destroying a std::thread that is still joinable terminates the program, so a stream left
// unfinished is finished here.
PackageStream::~PackageStream() {
  if (m_thProducer.joinable()) (void)Finish();
}

int PackageStream::Start(uint16_t usTransType, const TRANSFER_ARGS_S& stArgs, const char* pszCloudUrl) {
  int aiPair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiPair) != 0) {
    UPD_LOG_ECHO(kMod, "loading failed: no stream (%s)", strerror(errno));
    return -1;
  }
  m_stRead.Reset(aiPair[0]);
  m_stWrite.Reset(aiPair[1]);
  const TRANSFER_S& stRow = TransferOf(usTransType);
  if (stRow.pfnDownload != nullptr) {
    m_thProducer = std::thread(&PackageStream::RunCloud, this, pszCloudUrl);
    return 0;
  }
  // Works on a copy, so the caller's arguments keep their own local file name.
  TRANSFER_ARGS_S stStdout = stArgs;
  stStdout.pszLocal = kStdoutFile;
  TRANSFER_CMD_S stCmd{};
  // Fails for a type without a client builder; both ends are closed again, as no thread will use
  // them.
  if (!BuildClientCmd(stRow, nullptr, stStdout, &stCmd)) {
    m_stRead.Reset();
    m_stWrite.Reset();
    return -1;
  }
  // The command is copied into the thread because stCmd ends with this call. The words it points
  // to are not copied.
  m_thProducer = std::thread(&PackageStream::RunClient, this, stCmd);
  return 0;
}

void PackageStream::RunCloud(const char* pszUrl) {
  // The thread writes m_iResult without a lock; Finish reads it after the join.
  m_iResult = HttpStream(pszUrl, m_stWrite.Get(), nullptr);
  if (m_iResult != 0 && !m_bAbandoned) {
    UPD_LOG_ECHO(kMod, "download version failed.");
    UPD_LOG_ECHO(kMod, "Get remote bin file failed.");
  }
  (void)shutdown(m_stWrite.Get(), SHUT_WR);
}

void PackageStream::RunClient(TRANSFER_CMD_S stCmd) {
  UPD_LOG_ECHO(kMod, "loading Program.bin....");
  UPD_LOG_ONLY(kMod, "loading cmd: %s", JoinMasked(stCmd).c_str());
  uint64_t ullSent = 0;
  bool bReaderGone = false;
  m_iResult = -1;
  for (int iAttempt = 0; iAttempt < kTransferAttempts && !bReaderGone; ++iAttempt) {
    // ullSent goes in by value as the skip count and by address as the running total, so the skip
    // stays fixed during an attempt and covers all earlier ones in the next.
    if (RunAttempt(stCmd, m_stWrite.Get(), ullSent, &ullSent, &bReaderGone) == 0) {
      UPD_LOG_ECHO(kMod, "done!");
      m_iResult = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTransferPauseMs));
  }
  if (m_iResult != 0 && !m_bAbandoned) UPD_LOG_ECHO(kMod, "load bin file failed! please try again!");
  (void)shutdown(m_stWrite.Get(), SHUT_WR);
}

ssize_t PackageStream::Read(void* pvBuf, size_t ulLen) {
  for (;;) {
    const ssize_t lRead = read(m_stRead.Get(), pvBuf, ulLen);
    if (lRead < 0 && errno == EINTR) continue;
    // A 0 for a request of zero bytes is not the end of the stream.
    if (lRead < 0 || (lRead == 0 && ulLen != 0)) m_bAtEnd = true;
    return lRead;
  }
}

ssize_t PackageStream::ReadFull(void* pvBuf, size_t ulLen) {
  size_t ulGot = 0;
  while (ulGot < ulLen) {
    const ssize_t lRead = Read(static_cast<unsigned char*>(pvBuf) + ulGot, ulLen - ulGot);
    // An error discards the count of bytes already read in this call; an end of stream returns it
    // as a short count.
    if (lRead < 0) return -1;
    if (lRead == 0) break;
    ulGot += static_cast<size_t>(lRead);
  }
  return static_cast<ssize_t>(ulGot);
}

int PackageStream::Finish() {
  // Later calls, the destructor's included, get the same result without a second join.
  if (m_bFinished) return m_iResult;
  m_bFinished = true;
  // Only a read that returned 0 or an error sets m_bAtEnd, so a job that took the last byte but
  // did not read on counts as stopping early. The flag is set before the shutdown so that a
  // producer whose send then fails leaves out its failure messages.
  if (!m_bAtEnd && m_thProducer.joinable()) {
    m_bAbandoned = true;
    UPD_LOG_ECHO(kMod, "the package transfer is stopped.");
  }
  // A producer still sending learns that nobody reads any more.
  (void)shutdown(m_stRead.Get(), SHUT_RD);
  m_stRead.Reset();
  if (m_thProducer.joinable()) m_thProducer.join();
  // Closed only after the join, since the producer uses this descriptor until it ends.
  m_stWrite.Reset();
  return m_iResult;
}

}  // namespace upd
