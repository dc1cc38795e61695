// Job state shared by the worker and the watching main thread, and the
// publication of progress ("/tmp/update_rate.log": 0..100, 101 for failure).
// The job lock guards the state (and the download record); it is held only for
// a few reads or writes, never across I/O, a sleep or a command.
#pragma once

#include <cstdint>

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

// Runs "killall daemon core" once per run (later calls do nothing).
void UPDATE_StopServices();

// "rm -rf /tmp/Program.bin /tmp/psResult"; CleanTmpFiles also removes the progress file.
void UPDATE_RemoveTmpPackage();
void UPDATE_CleanTmpFiles();
