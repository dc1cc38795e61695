// SPDX-License-Identifier: Apache-2.0
// src/job/ owns the update request, the job state and its progress, and the hand-over's launch.
// It may use package and platform; the devices (bootenv, custom, flash, fetch) and app use it.
//
// Job state shared by the worker and the watching main thread, and the
// publication of progress ("/tmp/update_rate.log": 0..100, 101 for failure).
// The job lock guards the state (and the download record); it is held only for
// a few reads or writes, never across I/O, a sleep or a command.
#pragma once

#include <cstdint>
#include <mutex>

struct JOB_STATE_S {
  int32_t lError;     // 0 until the job fails; then the failure code
  int32_t lProgress;  // last published progress, 0..100
  uint32_t ulDone;    // 1: a check-only job ended without installing
};

// Publishes a progress value (101: failure) in the progress file and the job state.
void UPDATE_SetProgress(uint32_t ulValue);

// The job's failure signal: publishes 101, then sets the code (0 leaves -1).
void UPDATE_SetFailed(int32_t lCode);

// With a non-zero error sets only lError; otherwise lProgress and ulDone.
void UPDATE_SetJobState(int32_t lError, int32_t lProgress, uint32_t ulDone);

// Runs "killall daemon core" once per run (later calls do nothing), then
// waits while a process of those names remains, at most one second.
void UPDATE_StopServices();

// The steps of the services' stop: the shell, the question whether a process
// named "daemon" or "core" remains (1 yes, 0 no, -1 cannot tell) and a pause.
// UPDATE_StopServicesWith runs them every time; UPDATE_StopServices once a run.
struct SERVICE_STOP_S {
  int (*pfnShell)(const char* pszCmd);
  int (*pfnServicesLeft)();
  void (*pfnPauseMs)(uint32_t ulMs);
};
void UPDATE_StopServicesWith(const SERVICE_STOP_S& stStop);

// "rm -rf /tmp/Program.bin /tmp/psResult"; CleanTmpFiles also removes the progress file.
void UPDATE_RemoveTmpPackage();
void UPDATE_CleanTmpFiles();

// ---- The lock, the worker and the watch -------------------------------------

// The job lock. The download record's progress callback takes it too.
namespace upd {
std::mutex& JobLock();
}  // namespace upd

// Zeroes the job state and the worker's end mark (program entry, job start).
// Must not be called while a worker runs.
namespace upd {
void ResetJobState();
}  // namespace upd

// A copy of the job state taken under the lock.
namespace upd {
[[nodiscard]] JOB_STATE_S GetJobState();
}  // namespace upd

// Starts the worker as a thread running pfnEntry(pvArg); upd::WaitWorkerEnded
// joins it. Returns 0, or -1 when the thread cannot be started (nothing is logged).
[[nodiscard]] int UPDATE_StartWorker(void* (*pfnEntry)(void*), void* pvArg);

// The worker's completion mark: the worker sets it after its very last step;
// the main thread waits for it before it releases what the worker uses.
namespace upd {
void MarkWorkerEnded();
// Waits until the mark is set and then for the worker thread's end (its
// thread-exit handlers included); false when ulTimeoutMs passed first
// (0 waits without limit). A worker that never sets the mark is never joined.
[[nodiscard]] bool WaitWorkerEnded(uint32_t ulTimeoutMs);
}  // namespace upd

// The watch's poll period and stall limit (polls without a rise that end a
// job with -5). These are the shipped values; a test build's preset may
// shorten them with UPDATE_TEST_DEFINES (UPDATE_TEST_WATCH_POLL_MS,
// UPDATE_TEST_WATCH_STALL_LIMIT), and a build configured without it ships.
namespace upd {
#ifdef UPDATE_TEST_WATCH_POLL_MS
inline constexpr uint32_t kWatchPollMs = UPDATE_TEST_WATCH_POLL_MS;
#else
inline constexpr uint32_t kWatchPollMs = 1000;
#endif
#ifdef UPDATE_TEST_WATCH_STALL_LIMIT
inline constexpr uint32_t kWatchStallLimit = UPDATE_TEST_WATCH_STALL_LIMIT;
#else
inline constexpr uint32_t kWatchStallLimit = 601;
#endif
}  // namespace upd

// Watches the job until it ends: 0 (progress 100 or the done mark), the
// failure code of the job state (after "err:%d!"), or -5 after
// upd::kWatchStallLimit polls without a rise. Polls once every
// upd::kWatchPollMs; every change of the job state wakes it, so it returns as
// soon as the job has ended. Logs "Begin to start watch!".
[[nodiscard]] int32_t UPDATE_Watch();
// The same with an explicit poll period and stall limit.
[[nodiscard]] int32_t UPDATE_WatchWith(uint32_t ulPollMs, uint32_t ulStallLimit);
// The watch's pause after each poll, called without the job lock; tests
// count polls through it rather than wall time. nullptr restores the sleep.
namespace upd {
using WatchPauseFn = void (*)(uint32_t ulPollMs);
void SetWatchPause(WatchPauseFn pfnPause);
}  // namespace upd

// The progress writer for an explicit file; UPDATE_SetProgress writes the
// fixed progress file through it.
void UPDATE_SetProgressWith(const char* pszPath, uint32_t ulValue);
// The failure signal publishing through an explicit progress file.
void UPDATE_SetFailedWith(const char* pszPath, int32_t lCode);

// The download's hook on published values: once an HTTP download has started
// the HTTP module registers its fold, and every value of 100 or less passes
// through it before it is published. nullptr unregisters.
namespace upd {
using ProgressFoldFn = uint32_t (*)(uint32_t ulValue);
void SetProgressFold(ProgressFoldFn pfnFold);
}  // namespace upd

// The services-stopped flag (also read by the debug single-image install).
namespace upd {
[[nodiscard]] bool ServicesStopped();
}  // namespace upd
