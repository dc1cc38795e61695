// SPDX-License-Identifier: Apache-2.0
// The cloud download: one libcurl easy handle, a request loop that resumes a
// stalled transfer at the running byte count, the size test on the last
// request, and the two callbacks. Nothing may unwind through libcurl, so both
// callbacks catch everything.
//
// The option set is the recorder's contract with its cloud servers: besides
// the low-speed rule no time-out is set, TLS stays at libcurl's defaults (the
// peer is verified against the system's trust store), and HTTP error statuses
// do not fail a request (the page is written like any body and the size test
// judges it). The one addition: a resumed request never reuses the connection
// of the request that stalled.

// The progress callback and the two double-valued length queries are the
// ones the recorder has always used; libcurl still supports them.
#define CURL_DISABLE_DEPRECATION 1
#include "fetch/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "fetch/http_resume.h"
#include "job/job_state.h"
#include "package/pass_check.h"
#include "package/signature.h"
#include "platform/exec.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr const char* kMod = "update";
constexpr long kLowSpeedLimit = 1;  // bytes per second ...
constexpr long kLowSpeedTime = 30;  // ... for this many seconds ends a request with 28
constexpr long kMaxRedirs = 3;
constexpr int32_t kMinPackageLen = 10239;  // announced lengths up to this are no package
constexpr useconds_t kWritePauseUs = 1000;
constexpr mode_t kPackageMode = 0600;  // read back by the tool only

// The record and places the callbacks report to while a download runs. Only
// the worker thread downloads, and libcurl calls back on it.
DOWNLOAD_STAT_S* s_pstActiveStat = &g_stDownloadStat;
const DOWNLOAD_ENV_S* s_pstActiveEnv = &g_stDownloadEnv;

using CURL_PTR = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A libcurl figure as the 32-bit count the resume rule works with: truncated
// toward zero, wrapping like the device's 32-bit arithmetic; not a number is 0.
uint32_t ToU32(double dValue) {
  if (!std::isfinite(dValue)) return 0;
  if (dValue >= 9.2e18 || dValue <= -9.2e18) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(dValue));
}

int32_t ToI32(double dValue) { return static_cast<int32_t>(ToU32(dValue)); }

void SetStat(DOWNLOAD_STAT_S* pstStat, uint32_t ulStat) {
  std::lock_guard<std::mutex> guard(upd::JobLock());
  pstStat->ulStat = ulStat;
}

// The options of every request, set once and in this order.
void SetOptions(CURL* pCurl, const char* pszUrl, upd::HTTP_SINK_S* pstSink) {
  (void)curl_easy_setopt(pCurl, CURLOPT_URL, pszUrl);
  (void)curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, UPDATE_HttpWriteData);
  (void)curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
  (void)curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  (void)curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
  (void)curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pstSink);
  (void)curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
  (void)curl_easy_setopt(pCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_HttpProgress);
  (void)curl_easy_setopt(pCurl, CURLOPT_PROGRESSDATA, nullptr);
  (void)curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
  (void)curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, kMaxRedirs);
}

// One request's end as the request loops read it.
struct REQUEST_S {
  CURLcode eCode = CURLE_OK;
  long lResponse = 0;
  double dLength = -1;  // announced for this request; -1 for none
  double dReceived = 0;
};

// Performs one request with the message every request end gets, adds what
// it delivered to the running total and makes that the next request's
// resume offset.
REQUEST_S PerformRequest(CURL* pCurl, int32_t* plTotal) {
  REQUEST_S stReq;
  stReq.eCode = curl_easy_perform(pCurl);
  (void)curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &stReq.lResponse);
  if (stReq.eCode != CURLE_OK || stReq.lResponse != 200) {
    UPD_LOG_ECHO_NONL(kMod, "Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(stReq.eCode),
                      static_cast<int>(stReq.lResponse));
  }
  (void)curl_easy_getinfo(pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &stReq.dLength);
  (void)curl_easy_getinfo(pCurl, CURLINFO_SIZE_DOWNLOAD, &stReq.dReceived);
  *plTotal = static_cast<int32_t>(static_cast<uint32_t>(*plTotal) + ToU32(stReq.dReceived));
  (void)curl_easy_setopt(pCurl, CURLOPT_RESUME_FROM, static_cast<long>(*plTotal));
  return stReq;
}

// A request is resumed only when it stalled after delivering something and
// the server had announced a different length (none counts as 0).
bool ShouldResume(CURLcode eCode, double dLength, double dReceived) {
  uint32_t ulReceived = ToU32(dReceived);
  uint32_t ulLength = dLength < 0 ? 0 : ToU32(dLength);
  return upd::ResumesAfterTimeout(static_cast<int>(eCode), ulLength, ulReceived);
}

// libcurl's header callback of the transient rule: every answer's head goes
// through the check, and a refused answer ends its request before its body.
size_t CheckAnswerHeader(char* pData, size_t ulSize, size_t ulCount, void* pvCheck) noexcept {
  const size_t ulLen = ulSize * ulCount;
  try {
    return upd::TakeHttpHeader(static_cast<upd::HTTP_ANSWER_CHECK_S*>(pvCheck), pData, ulLen) ? ulLen : 0;
  } catch (...) {
    return 0;  // nothing is written from an answer that could not be checked
  }
}

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The wait before a transient retry, logged with what it waits for; false
// when the download's retries are over. bBytes: data arrived since the last
// retry.
bool WaitForRetry(upd::HTTP_RETRY_S* pstRetry, bool bBytes, const upd::HTTP_REQUEST_END_S& stEnd, long lResponse,
                  int32_t lTotal) {
  const uint32_t ulWaitMs = upd::PlanHttpRetry(pstRetry, MonotonicMs(), bBytes);
  if (ulWaitMs == 0) {
    UPD_LOG_ECHO(kMod, "Http transfer broken (err is %d/%d): no retry left %u s after the first break", stEnd.iCode,
                 static_cast<int>(lResponse), upd::kHttpRetryDeadlineMs / 1000);
    return false;
  }
  UPD_LOG_ECHO(kMod, "Http transfer broken (err is %d/%d): waiting %u s for the server, then resuming at %d bytes",
               stEnd.iCode, static_cast<int>(lResponse), ulWaitMs / 1000, static_cast<int>(lTotal));
  std::this_thread::sleep_for(std::chrono::milliseconds(ulWaitMs));
  return true;
}

// How a request ended, in the terms of the resume rules.
upd::HTTP_REQUEST_END_S RequestEnd(CURLcode eCode, double dLength, double dReceived, int32_t lTotal, bool bResumed,
                                   const upd::HTTP_ANSWER_CHECK_S& stCheck, const upd::HTTP_FILE_S& stFile) {
  upd::HTTP_REQUEST_END_S stEnd;
  stEnd.iCode = static_cast<int>(eCode);
  stEnd.ulLength = dLength < 0 ? 0 : ToU32(dLength);
  stEnd.ulReceived = ToU32(dReceived);
  stEnd.ulTotal = static_cast<uint32_t>(lTotal);
  stEnd.bResumed = bResumed;
  stEnd.eAnswer = stCheck.eAnswer;
  stEnd.bFirstWasPackage = stFile.bKnown;
  return stEnd;
}

// The request loop of the transient rule (fetch/http_resume.h): the
// time-out rule as in RunRequests, and retries after a connection the server
// closed, reset or refused. Every answer's head is checked first, so an
// answer to a resumed request that is not the rest of the same file ends the
// download with nothing of it written. The default build compiles it but
// never calls it.
[[maybe_unused]] CURLcode RunRequestsTransient(CURL* pCurl) {
  upd::HTTP_FILE_S stFile;
  upd::HTTP_ANSWER_CHECK_S stCheck;
  upd::HTTP_RETRY_S stRetry;
  (void)curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, CheckAnswerHeader);
  (void)curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &stCheck);
  int32_t lTotal = 0;   // bytes received over all requests: the resume offset
  bool bBytes = false;  // bytes arrived since the last transient retry
  for (;;) {
    const bool bResumed = lTotal != 0;
    upd::BeginHttpAnswer(&stCheck, &stFile, static_cast<uint32_t>(lTotal));
    const REQUEST_S stReq = PerformRequest(pCurl, &lTotal);
    const CURLcode eCode = stReq.eCode;
    if (stCheck.eAnswer == upd::HttpAnswer::kRefused) {
      UPD_LOG_ECHO(kMod, "Http resumed request refused: %s", stCheck.strWhy.c_str());
    }
    const upd::HTTP_REQUEST_END_S stEnd =
        RequestEnd(eCode, stReq.dLength, stReq.dReceived, lTotal, bResumed, stCheck, stFile);
    bBytes = bBytes || stEnd.ulReceived != 0;
    const upd::HttpNext eNext = upd::NextHttpRequest(upd::HttpResumeRule::kTransient, stEnd);
    if (eNext == upd::HttpNext::kStop) return eCode;
    if (eNext == upd::HttpNext::kRetry) {
      if (!WaitForRetry(&stRetry, bBytes, stEnd, stReq.lResponse, lTotal)) return eCode;
      bBytes = false;
    }
    (void)curl_easy_setopt(pCurl, CURLOPT_FRESH_CONNECT, 1L);
  }
}

// Performs requests until one is not to be resumed; returns its result code.
CURLcode RunRequests(CURL* pCurl) {
  if constexpr (upd::kHttpResumeRule == upd::HttpResumeRule::kTransient) return RunRequestsTransient(pCurl);
  int32_t lTotal = 0;  // bytes received over all requests: the resume offset
  for (;;) {
    const REQUEST_S stReq = PerformRequest(pCurl, &lTotal);
    if (!ShouldResume(stReq.eCode, stReq.dLength, stReq.dReceived)) return stReq.eCode;
    // A stall is most often a path that forgot the connection (a NAT or a
    // router). Over HTTP/2 libcurl would send the resumed request as a new
    // stream on that same dead connection, so a resumed request always opens
    // a connection of its own.
    (void)curl_easy_setopt(pCurl, CURLOPT_FRESH_CONNECT, 1L);
  }
}

// A transfer that failed: the record says so, then both files go.
int FailDownload(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv, CURL_PTR& pCurl, upd::HTTP_SINK_S* pstSink,
                 CURLcode eCode) {
  pCurl.reset();
  SetStat(pstStat, DOWNLOAD_STAT_FAIL);
  pstSink->pFile.reset();
  (void)UPDATE_WriteDownloadStatWith(pstStat, pstEnv);
  (void)UPDATE_RunShell(pstEnv->pszRemoveCmd);
  UPD_LOG_ECHO_NONL(kMod, "Fail to call curl_easy_perform, err:%d", static_cast<int>(eCode));
  return static_cast<int>(DOWNLOAD_STAT_FAIL);
}

// The last request's announced length decides whether a package arrived.
int CheckSize(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv, CURL_PTR& pCurl, upd::HTTP_SINK_S* pstSink) {
  double dLength = -1;
  (void)curl_easy_getinfo(pCurl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
  uint32_t ulStat = DOWNLOAD_STAT_DOING;
  if (ToI32(dLength) > kMinPackageLen) {
    // The statistics file keeps the last progress record.
    SetStat(pstStat, ulStat);
  } else {
    ulStat = DOWNLOAD_STAT_NOFILE;
    SetStat(pstStat, ulStat);
    (void)UPDATE_WriteDownloadStatWith(pstStat, pstEnv);
    UPD_LOG_ECHO_NONL(kMod, "File too small, maybe no file on website.");
  }
  pCurl.reset();
  pstSink->pFile.reset();
  return static_cast<int>(ulStat);
}

// Points the callbacks at this download's record and places for its duration.
struct ACTIVE_GUARD_S {
  ACTIVE_GUARD_S(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv) {
    s_pstActiveStat = pstStat;
    s_pstActiveEnv = pstEnv;
  }
  ~ACTIVE_GUARD_S() {
    s_pstActiveStat = &g_stDownloadStat;
    s_pstActiveEnv = &g_stDownloadEnv;
  }
  ACTIVE_GUARD_S(const ACTIVE_GUARD_S&) = delete;
  ACTIVE_GUARD_S& operator=(const ACTIVE_GUARD_S&) = delete;
};

// Folds the job's progress with the download once a URL is being downloaded.
uint32_t FoldProgress(uint32_t ulValue) {
  if (g_stDownloadStat.szUrl[0] == '\0') return ulValue;
  UPDATE_FoldDownloadRate(&ulValue);
  return ulValue;
}

// The highest value a streamed job has published itself.
std::atomic<uint32_t> s_ulStreamFloor{0};

// While a package streams, the installation's values and the download's
// records (which publish 0) interleave: a record keeps the installation's
// last value, so the progress follows the bytes and never goes back.
uint32_t FoldStreamProgress(uint32_t ulValue) {
  uint32_t ulFloor = s_ulStreamFloor.load();
  while (ulValue > ulFloor && !s_ulStreamFloor.compare_exchange_weak(ulFloor, ulValue)) {
  }
  return FoldProgress(ulValue > ulFloor ? ulValue : ulFloor);
}

}  // namespace

size_t UPDATE_HttpWriteData(void* pvData, size_t ulSize, size_t ulCount, void* pvStream) noexcept {
  auto* pstSink = static_cast<upd::HTTP_SINK_S*>(pvStream);
  size_t ulWritten = 0;
  if (pstSink->pFile) {
    ulWritten = fwrite(pvData, ulSize, ulCount, pstSink->pFile.get());
    fflush(pstSink->pFile.get());
  } else if (ulSize != 0) {
    // A stream's reader takes whole chunks; a reader gone is a write error.
    const auto* pucData = static_cast<const unsigned char*>(pvData);
    const size_t ulLen = ulSize * ulCount;
    size_t ulSent = 0;
    while (ulSent < ulLen) {
      const ssize_t lSent = send(pstSink->iStreamFd, pucData + ulSent, ulLen - ulSent, MSG_NOSIGNAL);
      if (lSent < 0 && errno == EINTR) continue;
      if (lSent <= 0) break;
      ulSent += static_cast<size_t>(lSent);
    }
    ulWritten = ulSent / ulSize;
  }
  // The checks see exactly what the package holds, in its order.
  if (pstSink->pPass != nullptr) pstSink->pPass->Update(pvData, ulWritten * ulSize);
  usleep(kWritePauseUs);
  return ulWritten;
}

int UPDATE_HttpProgress(void* pvUser, double dDlTotal, double dDlNow, double dUlTotal, double dUlNow) noexcept {
  (void)pvUser;
  (void)dUlTotal;
  (void)dUlNow;
  try {
    DOWNLOAD_STAT_S* pstStat = s_pstActiveStat;
    {
      std::lock_guard<std::mutex> guard(upd::JobLock());
      pstStat->ulStat = DOWNLOAD_STAT_DOING;
      pstStat->dTotalLen = dDlTotal;
      pstStat->dNowLen = dDlNow;
      pstStat->ulRate = upd::DownloadRate(dDlTotal, dDlNow);
    }
    // Outside the lock: publishing progress takes it again.
    (void)UPDATE_WriteDownloadStatWith(pstStat, s_pstActiveEnv);
  } catch (...) {
    // A lost progress report must not end the transfer.
  }
  return 0;
}

namespace upd {

int HttpTransfer(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv, HTTP_SINK_S* pstSink) {
  char szUrl[sizeof(pstStat->szUrl)];
  upd::CopyField(szUrl, pstStat->szUrl);
  CURL_PTR pCurl(curl_easy_init(), curl_easy_cleanup);
  if (!pCurl) {
    pstSink->pFile.reset();
    UPD_LOG_ECHO_NONL(kMod, "NULL pointer");
    return -1;
  }
  ACTIVE_GUARD_S stActive(pstStat, pstEnv);
  SetOptions(pCurl.get(), szUrl, pstSink);
  CURLcode eCode = RunRequests(pCurl.get());
  if (eCode != CURLE_OK) return FailDownload(pstStat, pstEnv, pCurl, pstSink, eCode);
  return CheckSize(pstStat, pstEnv, pCurl, pstSink);
}

}  // namespace upd

namespace {

// The checks of the last download into a file, for the job to take.
std::unique_ptr<upd::DOWNLOAD_PASS_S> s_pstLastPass;

}  // namespace

int UPDATE_HttpDownloadWith(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv) {
  s_pstLastPass.reset();
  // A new file of the tool's own: no one else can have written what is read
  // back, and nothing is written through a planted link.
  upd::FdGuard stFd(upd::CreateOwnFile(pstStat->szLocalFile, kPackageMode));
  upd::HTTP_SINK_S stSink;
  stSink.pFile.reset(stFd.Valid() ? fdopen(stFd.Get(), "w+") : nullptr);
  if (stSink.pFile) (void)stFd.Release();
  if (!stSink.pFile) {
    UPD_LOG_ECHO(kMod, "Fail to open file");
    return -1;
  }
  // Unbuffered from the start, so every chunk reaches the file at once.
  setvbuf(stSink.pFile.get(), nullptr, _IONBF, 0);
  // The checks ride along with the bytes, so the job need not read the file again.
  auto pstPass = std::make_unique<upd::DOWNLOAD_PASS_S>();
  struct stat stSt {};
  if (pstPass->stPass.Ok() && fstat(fileno(stSink.pFile.get()), &stSt) == 0) {
    pstPass->strPath = pstStat->szLocalFile;
    pstPass->ullDev = stSt.st_dev;
    pstPass->ullIno = stSt.st_ino;
    stSink.pPass = &pstPass->stPass;
  }
  const int iRet = upd::HttpTransfer(pstStat, pstEnv, &stSink);
  if (iRet == 0 && stSink.pPass != nullptr) s_pstLastPass = std::move(pstPass);
  return iRet;
}

std::unique_ptr<upd::DOWNLOAD_PASS_S> upd::TakeDownloadPass() { return std::move(s_pstLastPass); }

int UPDATE_HttpDownload(DOWNLOAD_STAT_S* pstStat) { return UPDATE_HttpDownloadWith(pstStat, &g_stDownloadEnv); }

bool upd::HttpKeepsPackage(const char* pszLocalFile) {
  struct stat stSt {};
  return lstat(pszLocalFile, &stSt) == 0 && upd::IsOwnStat(stSt) && stSt.st_nlink == 1;
}

int UPDATE_HttpLoadFileWith(const char* pszUrl, const char* pszLocalFile, DOWNLOAD_STAT_S* pstStat,
                            const DOWNLOAD_ENV_S* pstEnv) {
  // A package already there is used only when it is the tool's own (another
  // user's file could be changed after it is checked); anything else at the
  // name is removed and the package downloaded.
  // A second name (a hard link another user made to a file of root's) would
  // make any such file the package: one name only.
  struct stat stSt {};
  const bool bThere = lstat(pszLocalFile, &stSt) == 0;
  if (upd::HttpKeepsPackage(pszLocalFile)) return 0;
  if (bThere) {
    UPD_LOG_ONLY(kMod, "%s is not the tool's own file: downloaded anew", pszLocalFile);
    if (upd::FreeName(pszLocalFile) != 0) return -1;
  }
  if (UPDATE_InitDownloadStatWith(pstStat, pstEnv) != 0) {
    UPD_LOG_ECHO_NONL(kMod, "failed to init download stat");
    return -1;
  }
  upd::CopyField(pstStat->szUrl, pszUrl);
  upd::CopyField(pstStat->szLocalFile, pszLocalFile);
  return UPDATE_HttpDownloadWith(pstStat, pstEnv);
}

int UPDATE_HttpLoadFile(const char* pszUrl) {
  upd::SetProgressFold(FoldProgress);
  return UPDATE_HttpLoadFileWith(pszUrl, upd::path::kPackage, &g_stDownloadStat, &g_stDownloadEnv);
}

int upd::HttpStream(const char* pszUrl, int iStreamFd, PackagePass* pPass) {
  s_ulStreamFloor = 0;
  upd::SetProgressFold(FoldStreamProgress);
  if (UPDATE_InitDownloadStatWith(&g_stDownloadStat, &g_stDownloadEnv) != 0) {
    UPD_LOG_ECHO_NONL(kMod, "failed to init download stat");
    return -1;
  }
  upd::CopyField(g_stDownloadStat.szUrl, pszUrl);
  upd::CopyField(g_stDownloadStat.szLocalFile, upd::path::kPackage);
  upd::HTTP_SINK_S stSink;
  stSink.iStreamFd = iStreamFd;
  stSink.pPass = pPass;
  return upd::HttpTransfer(&g_stDownloadStat, &g_stDownloadEnv, &stSink);
}
