// SPDX-License-Identifier: Apache-2.0
// Command execution without and with the shell.
#include "platform/exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/guards.h"
#include "platform/log.h"

namespace {

// Runs other programs for the updater, either through the system shell or directly from an
// argument vector. Both word-based entry points check the total length, then go through RunWords,
// which copies the words into fixed slots and hands the vector to UPDATE_ExecArgv. That function
// starts the child, learns over a pipe whether the exec worked, and waits for the end. The shell
// variants stand apart and take their result from system or popen.
constexpr const char* kMod = "update";

// Splits a command line at runs of blanks and tabs; nothing else is special.
std::vector<std::string> SplitWords(const char* pszLine) {
  std::vector<std::string> words;
  const char* p = pszLine;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t') ++p;
    // Trailing blanks end here, so " ls  -l " gives "ls" and "-l" with no empty word.
    if (*p == '\0') break;
    const char* pStart = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    words.emplace_back(pStart, static_cast<size_t>(p - pStart));
  }
  return words;
}

// Copies the words into the 31 x 64 byte vector storage and runs them.
int RunWords(std::span<const std::string_view> words, const upd::EXEC_IO_S* pstIo) {
  constexpr size_t kSlots = upd::kExecMaxWords + 1;
  upd::FreePtr<char> pStorage(static_cast<char*>(calloc(kSlots, upd::kExecWordSize)));
  if (!pStorage) return errno;
  char* apArgv[kSlots] = {};
  int iCount = 0;
  for (std::string_view word : words) {
    // iCount words are already stored, so the 31st is refused, as is a word of 64 characters; 63
    // still leave room for the NUL.
    if (iCount == upd::kExecMaxWords || word.size() >= static_cast<size_t>(upd::kExecWordSize)) {
      UPD_LOG_ECHO(kMod, "Invalid argument: arg num %d arg len %d", iCount, static_cast<int>(word.size()));
      return -1;
    }
    char* pSlot = pStorage.get() + static_cast<size_t>(iCount) * upd::kExecWordSize;
    // No terminator is copied: calloc zeroed the slot and the check above keeps at least its last
    // byte free.
    memcpy(pSlot, word.data(), word.size());
    apArgv[iCount++] = pSlot;
  }
  apArgv[iCount] = nullptr;
  return UPDATE_ExecArgv(apArgv, pstIo);
}

bool CheckCmdLen(size_t ulLen) {
  if (ulLen > static_cast<size_t>(upd::kExecMaxCmdLen)) {
    UPD_LOG_ECHO(kMod, "Invalid argument: cmd len %d", static_cast<int>(ulLen));
    return false;
  }
  return true;
}

}  // namespace

size_t upd::ReadLinePiece(FILE* pFile, char* pBuf, size_t ulMax) {
  size_t ulLen = 0;
  int c;
  // The length is tested before getc, so a full piece consumes nothing beyond it and the next call
  // continues there. No NUL is appended.
  while (ulLen < ulMax && (c = getc(pFile)) != EOF) {
    pBuf[ulLen++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return ulLen;
}

size_t upd::ReadShellLine(const char* pszCmd, char* pBuf, size_t ulMax) {
  upd::PipePtr pPipe(popen(pszCmd, "r"));
  if (!pPipe) return 0;
  // Leaving the scope runs pclose, which waits for the command; its exit status is dropped.
  return ReadLinePiece(pPipe.get(), pBuf, ulMax);
}

int UPDATE_RunShell(const char* pszCmd) {
  int iStatus = system(pszCmd);
  if (iStatus == 0) return 0;
  // system returns a wait status, not an exit code: exit 3 arrives as 0x300 and is decoded to 3.
  if (iStatus > 0 && WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
  return -1;
}

int UPDATE_ExecCmd(const char* pszCmdLine, const upd::EXEC_IO_S* pstIo) {
  if (!CheckCmdLen(strlen(pszCmdLine))) return -1;
  std::vector<std::string> owned = SplitWords(pszCmdLine);
  // The views point into `owned`, which must outlive the RunWords call.
  std::vector<std::string_view> words(owned.begin(), owned.end());
  return RunWords(words, pstIo);
}

int UPDATE_ExecCmd(std::span<const char* const> words, const upd::EXEC_IO_S* pstIo) {
  size_t ulLen = 0;
  std::vector<std::string_view> views;
  views.reserve(words.size());
  for (const char* pszWord : words) {
    std::string_view word(pszWord != nullptr ? pszWord : "");
    // Counts one separator between words, as in a joined line: "rm", "-f", "x" give 2+1+2+1+1 = 7.
    ulLen += word.size() + (views.empty() ? 0 : 1);
    views.push_back(word);
  }
  if (!CheckCmdLen(ulLen)) return -1;
  return RunWords(views, pstIo);
}

int UPDATE_ExecCmd(std::initializer_list<const char*> words, const upd::EXEC_IO_S* pstIo) {
  return UPDATE_ExecCmd(std::span<const char* const>(words.begin(), words.size()), pstIo);
}

int UPDATE_ExecArgv(char* const argv[], const upd::EXEC_IO_S* pstIo) {
  // The child reports a failed exec through a close-on-exec pipe, so the
  // message is written by the parent and the child touches no shared state
  // (no stdio, no locks) between vfork and exec.
  int aiPipe[2];
  if (pipe2(aiPipe, O_CLOEXEC) != 0) {
    UPD_LOG_ECHO(kMod, "Failed to vfork %s", strerror(errno));
    return -1;
  }
  const int iOutFd = pstIo != nullptr ? pstIo->iStdoutFd : -1;
  const int iErrFd = pstIo != nullptr ? pstIo->iStderrFd : -1;

  pid_t pid = vfork();
  if (pid < 0) {
    int iErr = errno;
    close(aiPipe[0]);
    close(aiPipe[1]);
    UPD_LOG_ECHO(kMod, "Failed to vfork %s", strerror(iErr));
    return static_cast<int>(pid);
  }
  if (pid == 0) {
    if (iOutFd >= 0) dup2(iOutFd, STDOUT_FILENO);
    if (iErrFd >= 0) dup2(iErrFd, STDERR_FILENO);
    int iErr = EFAULT;  // what the kernel says for a vector with no program
    if (argv[0] != nullptr) {
      // execv does not search PATH, so the first word must be the program's path.
      execv(argv[0], argv);
      iErr = errno;
    }
    ssize_t lIgnored = write(aiPipe[1], &iErr, sizeof(iErr));
    (void)lIgnored;
    // _exit skips exit handlers and stdio flushing, which after vfork would act on the parent's
    // memory.
    _exit(1);
  }

  // The parent's write end must go first, or the read below would never see end of file after a
  // successful exec.
  close(aiPipe[1]);
  int iExecErr = 0;
  const ssize_t lGot = upd::ReadRetry(aiPipe[0], &iExecErr, sizeof(iExecErr));
  close(aiPipe[0]);
  // A successful exec closes the pipe and yields 0 bytes. After a failure the wait below still
  // reaps the child and returns its status 1.
  if (lGot == static_cast<ssize_t>(sizeof(iExecErr))) {
    UPD_LOG_ECHO(kMod, "Failed to exe cmd %s", strerror(iExecErr));
  }

  for (;;) {
    int iStatus = 0;
    // Stops and continues are reported too; they are logged and the wait resumes, since the child
    // has not ended.
    pid_t w = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
    if (w < 0 && errno == EINTR) continue;
    if (w != pid) {
      UPD_LOG_ECHO(kMod, "Failed to waitpid %s", strerror(errno));
      return -1;
    }
    if (WIFSIGNALED(iStatus)) {
      UPD_LOG_ECHO(kMod, "%d killed by signal %d", static_cast<int>(pid), WTERMSIG(iStatus));
      return -1;
    }
    if (WIFSTOPPED(iStatus)) {
      UPD_LOG_ECHO(kMod, "%d stopped by signal %d", static_cast<int>(pid), WSTOPSIG(iStatus));
      continue;
    }
    if (WIFCONTINUED(iStatus)) {
      UPD_LOG_ECHO(kMod, "%d continued by signal", static_cast<int>(pid));
      continue;
    }
    if (WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
  }
}
