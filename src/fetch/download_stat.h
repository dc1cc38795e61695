// SPDX-License-Identifier: Apache-2.0
// The download record and the download statistics file "/tmp/download_stat.log".
//
// The file holds one record, "Stat:%u,DownladRate:%u" without a line break,
// rewritten whole at every report, so other programs of the recorder can follow
// a cloud download. The update job reads it back to fold the download into the
// first half of its own progress scale.
//
// Every function exists twice: the one the tool uses, on the fixed paths and
// the process's one record, and a core taking the paths (and the progress
// publisher) as parameters, used by the tests. The fixed one is a one-line
// wrapper around the core.
#pragma once

#include <cstdint>

// States written as `Stat`; no other value is written.
inline constexpr uint32_t DOWNLOAD_STAT_DOING = 0;   // data arriving, or ended with a plausible size
inline constexpr uint32_t DOWNLOAD_STAT_START = 1;   // set up, no progress reported yet
inline constexpr uint32_t DOWNLOAD_STAT_NOFILE = 2;  // ended, but 10239 bytes or less announced
inline constexpr uint32_t DOWNLOAD_STAT_FAIL = 4;    // transfer failed; the files are removed

struct DOWNLOAD_STAT_S {
  double dTotalLen;       // bytes announced for the current request (progress callback)
  double dNowLen;         // bytes received in the current request (progress callback)
  uint32_t ulRate;        // percentage received, 0..100
  uint32_t ulStat;        // DOWNLOAD_STAT_*
  char szUrl[256];        // empty: no HTTP download has started in this run
  char szLocalFile[128];  // file receiving the data
};

// The process's one download record. The job lock guards the counters, the
// rate and the state; szUrl is written once on the worker before the download
// starts and read by the progress publication without the lock.
extern DOWNLOAD_STAT_S g_stDownloadStat;

// Where the records go and how a record is followed by a progress report.
struct DOWNLOAD_ENV_S {
  const char* pszStatFile;               // the statistics file
  const char* pszRemoveCmd;              // fixed command removing the package and the statistics file
  void (*pfnPublish)(uint32_t ulValue);  // progress publication after every record
};

// The recorder's own places: "/tmp/download_stat.log", the package
// "/tmp/Program.bin", and UPDATE_SetProgress.
extern const DOWNLOAD_ENV_S g_stDownloadEnv;

// Zeroes the process's download record; called once by the program entry.
namespace upd {
void ResetDownloadStat();
}  // namespace upd

// Formats the record "Stat:%u,DownladRate:%u" into the buffer; returns its
// length (the text is cut to the buffer).
namespace upd {
int FormatDownloadStat(char* pszBuf, unsigned uSize, uint32_t ulStat, uint32_t ulRate);
}  // namespace upd

// Resets the record (state 1, everything else zero or empty) and writes the
// first record, unlocked. 0, or -1 after "failed to open" / "failed to write"
// (logged and echoed here).
[[nodiscard]] int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S* pstStat);
[[nodiscard]] int UPDATE_InitDownloadStatWith(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv);

// Writes the state and rate of the process's record under an exclusive flock,
// then publishes progress 0. 0, or -1 after "failed to open" / "failed to
// write" (logged and echoed here; no progress is published then).
int UPDATE_WriteDownloadStat();
int UPDATE_WriteDownloadStatWith(const DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv);

// Reads the statistics file back. A missing file reports state 4 and rate 0;
// a file that exists but cannot be opened logs "failed to open" and reports
// nothing (both outputs keep their values); a field that cannot be read is 0.
void UPDATE_ReadDownloadStat(uint32_t* pulRate, uint32_t* pulStat);
void UPDATE_ReadDownloadStatWith(const char* pszStatFile, uint32_t* pulRate, uint32_t* pulStat);

// Folds a progress value with the download: while the download is set up or
// running the value becomes (value + rate) / 2; in any other state "Download
// failed err is[%u]" is logged, the statistics file removed and the value
// becomes 101 (the job's failure value).
void UPDATE_FoldDownloadRate(uint32_t* pulValue);
void UPDATE_FoldDownloadRateWith(const char* pszStatFile, uint32_t* pulValue);

// The rate of a progress report: received x 100 / announced, truncated; 0
// when nothing is announced (a reply without a length), at most 100.
namespace upd {
uint32_t DownloadRate(double dTotalLen, double dNowLen);
}  // namespace upd
