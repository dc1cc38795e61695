// SPDX-License-Identifier: Apache-2.0
// The download record and the statistics file "/tmp/download_stat.log": the
// record's reset, the file's writer and reader, and the fold of the download
// into the job's progress. Messages are module "update" and, as the recorder's
// other programs expect them, written without a line break.
#include "fetch/download_stat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "job/job_state.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"

DOWNLOAD_STAT_S g_stDownloadStat{};

const DOWNLOAD_ENV_S g_stDownloadEnv = {upd::path::kDownloadStat, upd::path::kRemoveDownloadCmd, UPDATE_SetProgress};

namespace {

constexpr const char* kMod = "update";
constexpr unsigned kRecordSize = 64;  // "Stat:4294967295,DownladRate:4294967295" fits

constexpr mode_t kStatMode = 0644;  // the recorder's other programs read it

// Opens the statistics file write-only with synchronous writes. It is the
// tool's own: the first record of a download makes it anew (bFresh), later
// records rewrite it, and anything else found at the name is replaced.
int OpenStatFile(const char* pszPath, bool bFresh) {
  return bFresh ? upd::CreateOwnFile(pszPath, kStatMode, O_WRONLY | O_SYNC)
                : upd::OpenOwnFile(pszPath, kStatMode, O_WRONLY | O_SYNC, false);
}

// Writes the whole record at the start of the file; true when all of it went out.
bool WriteRecord(int iFd, const char* pszRecord, size_t ulLen) {
  ssize_t lDone = pwrite(iFd, pszRecord, ulLen, 0);
  return lDone >= 0 && static_cast<size_t>(lDone) == ulLen;
}

}  // namespace

void upd::ResetDownloadStat() {
  upd::SetProgressFold(nullptr);
  g_stDownloadStat = DOWNLOAD_STAT_S{};
}

int upd::FormatDownloadStat(char* pszBuf, unsigned uSize, uint32_t ulStat, uint32_t ulRate) {
  int iLen = snprintf(pszBuf, uSize, "Stat:%u,DownladRate:%u", ulStat, ulRate);
  if (iLen < 0) return 0;
  return static_cast<unsigned>(iLen) < uSize ? iLen : static_cast<int>(uSize) - 1;
}

uint32_t upd::DownloadRate(double dTotalLen, double dNowLen) {
  // Without an announced total the share is unknown: report none rather
  // than a number outside 0..100.
  if (!(dTotalLen > 0.0)) return 0;
  double dRate = dNowLen * 100.0 / dTotalLen;
  if (!(dRate >= 0.0)) return 0;
  if (dRate >= 100.0) return 100;
  return static_cast<uint32_t>(dRate);
}

int UPDATE_InitDownloadStatWith(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv) {
  pstStat->dTotalLen = 0;
  pstStat->dNowLen = 0;
  pstStat->ulStat = DOWNLOAD_STAT_START;
  pstStat->ulRate = 0;
  memset(pstStat->szUrl, 0, sizeof(pstStat->szUrl));
  memset(pstStat->szLocalFile, 0, sizeof(pstStat->szLocalFile));

  char szRecord[kRecordSize];
  int iLen = upd::FormatDownloadStat(szRecord, sizeof(szRecord), pstStat->ulStat, pstStat->ulRate);
  // The first record of a download starts a fresh file, without the lock.
  upd::FdGuard stFd(OpenStatFile(pstEnv->pszStatFile, true));
  if (!stFd.Valid()) {
    UPD_LOG_ECHO_NONL(kMod, "failed to open");
    return -1;
  }
  if (!WriteRecord(stFd.Get(), szRecord, static_cast<size_t>(iLen))) {
    UPD_LOG_ECHO_NONL(kMod, "failed to write");
    return -1;
  }
  return 0;
}

int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S* pstStat) { return UPDATE_InitDownloadStatWith(pstStat, &g_stDownloadEnv); }

int UPDATE_WriteDownloadStatWith(const DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv) {
  char szRecord[kRecordSize];
  int iLen = upd::FormatDownloadStat(szRecord, sizeof(szRecord), pstStat->ulStat, pstStat->ulRate);
  {
    // Not truncated at open: the content is replaced only once the lock is
    // held, so a reader that takes the lock never sees a partial record.
    upd::FdGuard stFd(OpenStatFile(pstEnv->pszStatFile, false));
    if (!stFd.Valid()) {
      UPD_LOG_ECHO_NONL(kMod, "failed to open");
      return -1;
    }
    if (flock(stFd.Get(), LOCK_EX) == 0) {
      bool bOk = ftruncate(stFd.Get(), 0) == 0 && WriteRecord(stFd.Get(), szRecord, static_cast<size_t>(iLen));
      if (!bOk) {
        UPD_LOG_ECHO_NONL(kMod, "failed to write");
        flock(stFd.Get(), LOCK_UN);
        return -1;
      }
      flock(stFd.Get(), LOCK_UN);
    }
  }
  pstEnv->pfnPublish(0);
  return 0;
}

int UPDATE_WriteDownloadStat() { return UPDATE_WriteDownloadStatWith(&g_stDownloadStat, &g_stDownloadEnv); }

void UPDATE_ReadDownloadStatWith(const char* pszStatFile, uint32_t* pulRate, uint32_t* pulStat) {
  struct stat stSt {};
  if (lstat(pszStatFile, &stSt) != 0) {
    *pulStat = DOWNLOAD_STAT_FAIL;
    *pulRate = 0;
    return;
  }
  // Only the tool's own record is believed; anything else cannot be opened.
  FILE* pFile = upd::IsOwnStat(stSt) ? fopen(pszStatFile, "re") : nullptr;
  if (pFile == nullptr) {
    UPD_LOG_ECHO_NONL(kMod, "failed to open");
    return;
  }
  char szRecord[kRecordSize] = {};
  size_t ulLen = fread(szRecord, 1, sizeof(szRecord) - 1, pFile);
  fclose(pFile);
  szRecord[ulLen] = '\0';
  unsigned uStat = 0;
  unsigned uRate = 0;
  // A field that cannot be read stays 0.
  (void)sscanf(szRecord, "Stat:%u,DownladRate:%u", &uStat, &uRate);
  *pulStat = uStat;
  *pulRate = uRate;
}

void UPDATE_ReadDownloadStat(uint32_t* pulRate, uint32_t* pulStat) {
  UPDATE_ReadDownloadStatWith(upd::path::kDownloadStat, pulRate, pulStat);
}

void UPDATE_FoldDownloadRateWith(const char* pszStatFile, uint32_t* pulValue) {
  uint32_t ulRate = 0;
  uint32_t ulStat = 5;  // stays when the file exists but cannot be read
  UPDATE_ReadDownloadStatWith(pszStatFile, &ulRate, &ulStat);
  if (ulStat == DOWNLOAD_STAT_DOING || ulStat == DOWNLOAD_STAT_START) {
    *pulValue = (*pulValue + ulRate) / 2;
    return;
  }
  UPD_LOG_ECHO_NONL(kMod, "Download failed err is[%u]", ulStat);
  unlink(pszStatFile);
  *pulValue = 101;
}

void UPDATE_FoldDownloadRate(uint32_t* pulValue) { UPDATE_FoldDownloadRateWith(upd::path::kDownloadStat, pulValue); }
