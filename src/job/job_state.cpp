// SPDX-License-Identifier: Apache-2.0
// Job state, the job lock, progress publication, the watch, the worker start,
// and the small services several job steps share (stopping the recorder's
// services, removing the temporary files).
//
// The state is read and written only under the job lock, each time for a few
// instructions; the progress file is written outside it.
#include "job/job_state.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "package/result.h"
#include "platform/exec.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"

namespace {

constexpr const char* kMod = "update";

std::mutex g_jobLock;
std::condition_variable g_workerEndedCv;
std::condition_variable g_jobChangedCv;  // notified on every change of g_stJob
JOB_STATE_S g_stJob{};                   // guarded by g_jobLock
bool g_bWorkerEnded = false;             // guarded by g_jobLock
pthread_t g_workerTid{};                 // guarded by g_jobLock; joinable while g_bWorkerStarted
bool g_bWorkerStarted = false;           // guarded by g_jobLock
std::atomic<upd::ProgressFoldFn> g_pfnFold{nullptr};
std::atomic<bool> g_bServicesStopped{false};

constexpr mode_t kProgressMode = 0644;  // the recorder's other programs read it

// Writes the value as unsigned decimal text, replacing the file's content.
// The file is the tool's own: anything else at the name is replaced, never
// written through.
void WriteProgressFile(const char* pszPath, uint32_t ulValue) {
  int iFd = upd::OpenOwnFile(pszPath, kProgressMode, O_WRONLY, true);
  if (iFd < 0) {
    UPD_LOG_ONLY(kMod, "failed to open %s fd %d ", pszPath, iFd);
    return;
  }
  char szText[16];
  int iLen = snprintf(szText, sizeof(szText), "%u", ulValue);
  ssize_t lWritten = write(iFd, szText, static_cast<size_t>(iLen));
  (void)lWritten;  // a short write leaves the state correct; readers retry
  close(iFd);
}

// Runs "rm -rf" on the given files through the shell, as the job always has.
void RemoveFiles(const char* pszFiles) {
  char szCmd[256];
  snprintf(szCmd, sizeof(szCmd), "rm -rf %s", pszFiles);
  (void)UPDATE_RunShell(szCmd);
}

constexpr const char* kStopServicesCmd = "killall daemon core";
constexpr uint32_t kServicesGoneLimitMs = 1000;
constexpr uint32_t kServicesGonePollMs = 20;

// 1 while a process named "daemon" or "core" remains, 0 when none does, -1
// when pidof cannot answer (it exits 1 both for no match and for no program).
int ServicesLeft() {
  if (access(upd::path::kPidof, X_OK) != 0) return -1;
  int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  upd::EXEC_IO_S stIo;
  stIo.iStdoutFd = iNull;
  char* apszArgv[] = {const_cast<char*>(upd::path::kPidof), const_cast<char*>("daemon"), const_cast<char*>("core"),
                      nullptr};
  const int iRet = UPDATE_ExecArgv(apszArgv, &stIo);
  if (iNull >= 0) close(iNull);
  return iRet == 0 ? 1 : iRet == 1 ? 0 : -1;
}

void PauseMs(uint32_t ulMs) { std::this_thread::sleep_for(std::chrono::milliseconds(ulMs)); }

}  // namespace

std::mutex& upd::JobLock() { return g_jobLock; }

void upd::ResetJobState() {
  std::lock_guard<std::mutex> guard(g_jobLock);
  g_stJob = JOB_STATE_S{};
  g_bWorkerEnded = false;
  g_jobChangedCv.notify_all();
}

JOB_STATE_S upd::GetJobState() {
  std::lock_guard<std::mutex> guard(g_jobLock);
  return g_stJob;
}

void UPDATE_SetJobState(int32_t lError, int32_t lProgress, uint32_t ulDone) {
  std::lock_guard<std::mutex> guard(g_jobLock);
  if (lError != 0) {
    g_stJob.lError = lError;
  } else {
    g_stJob.lProgress = lProgress;
    g_stJob.ulDone = ulDone;
  }
  g_jobChangedCv.notify_all();
}

void upd::SetProgressFold(upd::ProgressFoldFn pfnFold) { g_pfnFold.store(pfnFold); }

void UPDATE_SetProgressWith(const char* pszPath, uint32_t ulValue) {
  upd::ProgressFoldFn pfnFold = g_pfnFold.load();
  if (ulValue <= 100 && pfnFold != nullptr) {
    ulValue = pfnFold(ulValue);
  }
  WriteProgressFile(pszPath, ulValue);
  if (ulValue == 101) {
    UPDATE_SetJobState(-1, 0, 0);
  } else {
    UPDATE_SetJobState(0, static_cast<int32_t>(ulValue), 0);
  }
}

void UPDATE_SetProgress(uint32_t ulValue) { UPDATE_SetProgressWith(upd::path::kProgress, ulValue); }

void UPDATE_SetFailedWith(const char* pszPath, int32_t lCode) {
  UPDATE_SetProgressWith(pszPath, 101);  // sets the failure code to -1
  if (lCode != 0) {
    UPDATE_SetJobState(lCode, 0, 0);
  }
}

void UPDATE_SetFailed(int32_t lCode) { UPDATE_SetFailedWith(upd::path::kProgress, lCode); }

int UPDATE_StartWorker(void* (*pfnEntry)(void*), void* pvArg) {
  // Joinable, not detached: after its completion mark the thread still runs
  // the libraries' thread-exit handlers (OpenSSL frees its per-thread state
  // under its global locks), and the process's exit-time cleanup destroys
  // those locks; the wait joins it so the two never overlap.
  pthread_t tid;
  if (pthread_create(&tid, nullptr, pfnEntry, pvArg) != 0) return -1;
  std::lock_guard<std::mutex> guard(g_jobLock);
  g_workerTid = tid;
  g_bWorkerStarted = true;
  return 0;
}

void upd::MarkWorkerEnded() {
  // Notified under the lock: the waiter cannot go on (and the process end)
  // while the worker is still inside the notification.
  std::lock_guard<std::mutex> guard(g_jobLock);
  g_bWorkerEnded = true;
  g_workerEndedCv.notify_all();
  g_jobChangedCv.notify_all();
}

bool upd::WaitWorkerEnded(uint32_t ulTimeoutMs) {
  std::unique_lock<std::mutex> lock(g_jobLock);
  if (ulTimeoutMs == 0) {
    g_workerEndedCv.wait(lock, [] { return g_bWorkerEnded; });
  } else if (!g_workerEndedCv.wait_for(lock, std::chrono::milliseconds(ulTimeoutMs), [] { return g_bWorkerEnded; })) {
    return false;
  }
  if (!g_bWorkerStarted) return true;
  pthread_t tid = g_workerTid;
  g_bWorkerStarted = false;
  lock.unlock();
  // The mark is set, so only the thread's exit remains: this returns at once.
  (void)pthread_join(tid, nullptr);
  return true;
}

namespace {
// True once the job state says how the job ends; called under the lock. A
// failure code counts once the worker has ended: until then a later code may
// still replace it (a failure publishes 101, hence -1, before its own code).
bool JobEnded() { return g_stJob.ulDone == 1 || g_stJob.lProgress >= 100 || (g_stJob.lError != 0 && g_bWorkerEnded); }

// The shipped pause between two polls: one whole period, cut short only by
// the job's end, so a stall is still one period without a rise. The lock is
// free while it waits; a failure whose worker still runs is read at the next
// poll, as before.
void WaitPoll(uint32_t ulPollMs) {
  std::unique_lock<std::mutex> lock(g_jobLock);
  const auto tNextPoll = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulPollMs);
  (void)g_jobChangedCv.wait_until(lock, tNextPoll, [] { return JobEnded(); });
}
std::atomic<upd::WatchPauseFn> s_pfnWatchPause{WaitPoll};
}  // namespace

void upd::SetWatchPause(upd::WatchPauseFn pfnPause) { s_pfnWatchPause = pfnPause ? pfnPause : WaitPoll; }

int32_t UPDATE_WatchWith(uint32_t ulPollMs, uint32_t ulStallLimit) {
  UPD_LOG_ECHO(kMod, "Begin to start watch!");
  int32_t lHighest = 0;
  uint32_t ulStalls = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(g_jobLock);
      if (g_stJob.lError != 0) {
        int32_t lResult = g_stJob.lError;
        lock.unlock();
        UPD_LOG_ECHO(kMod, "err:%d!", lResult);
        return lResult;
      }
      if (g_stJob.ulDone == 1 || g_stJob.lProgress >= 100) {
        return 0;
      }
      if (g_stJob.lProgress > lHighest) {
        lHighest = g_stJob.lProgress;
        ulStalls = 0;
      } else {
        ++ulStalls;
      }
    }
    s_pfnWatchPause.load()(ulPollMs);
    if (ulStalls >= ulStallLimit) {
      return upd::kResultStalled;
    }
  }
}

int32_t UPDATE_Watch() { return UPDATE_WatchWith(upd::kWatchPollMs, upd::kWatchStallLimit); }

bool upd::ServicesStopped() { return g_bServicesStopped.load(); }

void UPDATE_StopServicesWith(const SERVICE_STOP_S& stStop) {
  (void)stStop.pfnShell(kStopServicesCmd);  // exit 1 may still have signalled one of the names
  // The services are to be gone before the flash is touched: wait while one
  // remains, at most one second; when that cannot be told, the whole second.
  uint32_t ulWaitedMs = 0;
  while (ulWaitedMs < kServicesGoneLimitMs) {
    const int iLeft = stStop.pfnServicesLeft();
    if (iLeft == 0) return;
    const uint32_t ulStep = iLeft > 0 ? kServicesGonePollMs : kServicesGoneLimitMs - ulWaitedMs;
    stStop.pfnPauseMs(ulStep);
    ulWaitedMs += ulStep;
  }
}

void UPDATE_StopServices() {
  if (g_bServicesStopped.exchange(true)) {
    return;
  }
  static const SERVICE_STOP_S s_stStop = {UPDATE_RunShell, ServicesLeft, PauseMs};
  UPDATE_StopServicesWith(s_stStop);
}

void UPDATE_RemoveTmpPackage() {
  char szFiles[128];
  snprintf(szFiles, sizeof(szFiles), "%s %s", upd::path::kPackage, upd::path::kPsResult);
  RemoveFiles(szFiles);
}

void UPDATE_CleanTmpFiles() {
  UPDATE_RemoveTmpPackage();
  RemoveFiles(upd::path::kProgress);
}
