// SPDX-License-Identifier: Apache-2.0
// When the cloud download sends another request for the rest of the package,
// and whether the answer to such a request is the rest of the same file.
//
// Two rules, chosen at build time (UPDATE_HTTP_RESUME, build_config.h):
//  - time-out (the default): a request is resumed at once when libcurl ended
//    it with its low-speed time-out (28) after it delivered bytes and the
//    server had announced a different length;
//  - transient: besides that, a connection the server closed or reset in
//    the middle of the body (18, 56), a reply that never came (52), a
//    refused connection on a resumed request (7) and a resumed request
//    answered 503 are retried after a growing wait, within a deadline. A
//    resumed request must then be answered 206 with the rest of the same
//    file (the range from the bytes kept, the same total, the same ETag and
//    Last-Modified); any other answer ends the download before a byte of it
//    is written.
// Pure functions and a header check: the request loop (fetch/http.cpp) asks
// them and keeps the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "build_config.h"

namespace upd {

enum class HttpResumeRule { kTimeout, kTransient };
inline constexpr HttpResumeRule kHttpResumeRule =
    UPDATE_HTTP_RESUME_TRANSIENT != 0 ? HttpResumeRule::kTransient : HttpResumeRule::kTimeout;

// The transient rule's waits and deadline. The first retry comes 1 s after
// a fault: a restarted server (nginx, a service manager's restart) listens
// again well within that, so one wait is the usual cost. Each further wait
// doubles, up to 16 s: a server that is still away (a host rebooting) is
// asked ever more seldom, which spares it a fleet of recorders reconnecting
// all at once, while a recorder loses at most 16 s once it is back. A
// request that delivers bytes starts the waits at 1 s again. The deadline
// is one for the whole download: no retry starts later than 120 s after
// its first transient fault. That is long enough for a small server's
// reboot, bounds what a server that keeps dropping the connection can cost,
// lets a recorder whose server is gone fail within about two minutes with
// its flash untouched, and stays far inside the job's watch (601 s without
// progress), which so never ends a download that is still waiting.
inline constexpr uint32_t kHttpRetryFirstWaitMs = 1000;
inline constexpr uint32_t kHttpRetryMaxWaitMs = 16000;
inline constexpr uint32_t kHttpRetryDeadlineMs = 120000;

// The contract's rule: resumed only after a low-speed time-out (28) once
// the request delivered bytes, when the announced length (none: 0) is not
// what arrived. Lengths and counts are the 32-bit figures of the download.
[[nodiscard]] bool ResumesAfterTimeout(int iCode, uint32_t ulLength, uint32_t ulReceived);

// How the answer to one request went, as the header check saw it.
enum class HttpAnswer {
  kNone,         // no answer: no connection, or closed before a complete head
  kPackage,      // the first request's 200, or a resumed request's right 206
  kOther,        // the first request's answer of another status (written, as ever)
  kUnavailable,  // a resumed request's 503: refused before its body, retried
  kRefused,      // any other answer to a resumed request: refused before its body
};

// One request's end as the request loop sees it.
struct HTTP_REQUEST_END_S {
  int iCode = 0;            // libcurl's result
  uint32_t ulLength = 0;    // the length this request's answer announced (none: 0)
  uint32_t ulReceived = 0;  // body bytes this request delivered
  uint32_t ulTotal = 0;     // bytes of the download so far, this request's included
  bool bResumed = false;    // the request asked for the rest (bytes were kept before it)
  HttpAnswer eAnswer = HttpAnswer::kNone;
  bool bFirstWasPackage = false;  // the first request's answer was a 200 with a length
};

enum class HttpNext {
  kStop,    // the download ends with this request's result
  kResume,  // the rest is requested at once (the time-out rule)
  kRetry,   // the rest is requested after a wait (the transient rule)
};

[[nodiscard]] HttpNext NextHttpRequest(HttpResumeRule eRule, const HTTP_REQUEST_END_S& stEnd);

// The transient retries' clock. Times are milliseconds of a monotonic clock.
struct HTTP_RETRY_S {
  uint32_t ulLastWaitMs = 0;     // 0: no wait since bytes last arrived
  bool bFaulted = false;         // a transient fault was seen ...
  uint64_t ullFirstFaultMs = 0;  // ... at this time
};

// The wait before the retry of a transient fault at ullNowMs, bBytes telling
// whether bytes arrived since the last retry, or 0 when that retry would
// start past the download's deadline.
[[nodiscard]] uint32_t PlanHttpRetry(HTTP_RETRY_S* pstRetry, uint64_t ullNowMs, bool bBytes);

// What the first request's answer said about the file and what a resumed
// request's answer must repeat; filled by the header check.
struct HTTP_FILE_S {
  bool bKnown = false;  // a 200 with a length was seen
  uint64_t ullTotal = 0;
  std::string strEtag;
  std::string strLastModified;
};

// The header check of one request: fed every header line libcurl hands
// over (the status line of each answer, interim and redirect answers
// included, then its fields, then the empty line), it judges the final
// answer at its empty line, before any of its body arrives.
struct HTTP_ANSWER_CHECK_S {
  // Set before each request.
  uint64_t ullOffset = 0;  // bytes kept: 0 for the first request
  HTTP_FILE_S* pstFile = nullptr;
  // The answer being read.
  long lStatus = 0;
  bool bLocation = false;
  bool bRange = false;
  uint64_t ullRangeFirst = 0;
  uint64_t ullRangeTotal = 0;
  bool bTotalKnown = false;
  uint64_t ullLength = 0;
  bool bLength = false;
  std::string strEtag;
  std::string strLastModified;
  // The verdict on the final answer, and why a refused one was refused.
  HttpAnswer eAnswer = HttpAnswer::kNone;
  std::string strWhy;
};

// Prepares the check for a request that asks for the file from ullOffset on.
void BeginHttpAnswer(HTTP_ANSWER_CHECK_S* pstCheck, HTTP_FILE_S* pstFile, uint64_t ullOffset);

// Takes one header line (with its line end); false when the answer is
// refused, which must end the request before its body.
[[nodiscard]] bool TakeHttpHeader(HTTP_ANSWER_CHECK_S* pstCheck, const char* pLine, size_t ulLen);

}  // namespace upd
