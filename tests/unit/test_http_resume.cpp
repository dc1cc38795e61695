// SPDX-License-Identifier: Apache-2.0
// The resume rules of the cloud download, for both settings of
// UPDATE_HTTP_RESUME whatever this build's is: which request ends lead to
// another request, the transient rule's waits and deadline, and the check
// that a resumed request's answer is the rest of the same file. The real
// downloads (a server that breaks its connections, a restarted nginx) are
// system tests (tests/system/test_http_resume.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch/http_resume.h"

namespace {

using upd::HttpAnswer;
using upd::HttpNext;
using upd::HttpResumeRule;

struct END_CASE_S {
  const char* pszWhat;
  upd::HTTP_REQUEST_END_S stEnd;
  HttpNext eTimeout;    // what the default rule does
  HttpNext eTransient;  // what the transient rule does
};

upd::HTTP_REQUEST_END_S End(int iCode, uint32_t ulLength, uint32_t ulReceived, uint32_t ulTotal, bool bResumed,
                            HttpAnswer eAnswer, bool bFirstWasPackage = true) {
  upd::HTTP_REQUEST_END_S stEnd;
  stEnd.iCode = iCode;
  stEnd.ulLength = ulLength;
  stEnd.ulReceived = ulReceived;
  stEnd.ulTotal = ulTotal;
  stEnd.bResumed = bResumed;
  stEnd.eAnswer = eAnswer;
  stEnd.bFirstWasPackage = bFirstWasPackage;
  return stEnd;
}

constexpr HttpAnswer kPkg = HttpAnswer::kPackage;
constexpr HttpAnswer kNone = HttpAnswer::kNone;
constexpr HttpNext kStop = HttpNext::kStop;
constexpr HttpNext kResume = HttpNext::kResume;
constexpr HttpNext kRetry = HttpNext::kRetry;

TEST(HttpResumeRules, WhichRequestEndsLeadToAnotherRequest) {
  const END_CASE_S astCases[] = {
      {"complete", End(0, 1000, 1000, 1000, false, kPkg), kStop, kStop},
      // The low-speed time-out: the same in both rules, at once.
      {"stalled after bytes", End(28, 1000, 400, 400, false, kPkg), kResume, kResume},
      {"stalled, no length announced", End(28, 0, 400, 400, false, HttpAnswer::kOther, false), kResume, kResume},
      {"stalled before a byte", End(28, 1000, 0, 0, false, kPkg), kStop, kStop},
      {"stalled, length reached", End(28, 400, 400, 400, false, kPkg), kStop, kStop},
      // A connection the server closed or reset mid-body.
      {"closed mid-body (18)", End(18, 1000, 400, 400, false, kPkg), kStop, kRetry},
      {"reset mid-body (56)", End(56, 1000, 400, 400, false, kPkg), kStop, kRetry},
      {"resumed, closed before its body", End(18, 600, 0, 400, true, kPkg), kStop, kRetry},
      {"closed before the first byte", End(18, 1000, 0, 0, false, kPkg), kStop, kStop},
      {"an error page cut short", End(18, 500, 200, 200, false, HttpAnswer::kOther, false), kStop, kStop},
      // No reply at all, and no server: only once bytes are kept.
      {"empty reply to the first request (52)", End(52, 0, 0, 0, false, kNone, false), kStop, kStop},
      {"empty reply to a resumed request", End(52, 0, 0, 400, true, kNone), kStop, kRetry},
      {"no server for the first request (7)", End(7, 0, 0, 0, false, kNone, false), kStop, kStop},
      {"no server, nothing kept", End(7, 0, 0, 0, false, kNone), kStop, kStop},
      {"no server for a resumed request", End(7, 0, 0, 400, true, kNone), kStop, kRetry},
      // A resumed request's answer, judged before its body.
      {"resumed, answered 503", End(23, 0, 0, 400, true, HttpAnswer::kUnavailable), kStop, kRetry},
      {"resumed, refused answer", End(23, 0, 0, 400, true, HttpAnswer::kRefused), kStop, kStop},
      // Faults that are no break of the transfer.
      {"resumed, TLS handshake failed (35)", End(35, 0, 0, 400, true, kNone), kStop, kStop},
      {"resumed, untrusted certificate (60)", End(60, 0, 0, 400, true, kNone), kStop, kStop},
      {"too many redirects (47)", End(47, 0, 0, 0, false, kNone, false), kStop, kStop},
      {"resumed, host not found (6)", End(6, 0, 0, 400, true, kNone), kStop, kStop},
  };
  for (const END_CASE_S& stCase : astCases) {
    EXPECT_EQ(upd::NextHttpRequest(HttpResumeRule::kTimeout, stCase.stEnd), stCase.eTimeout) << stCase.pszWhat;
    EXPECT_EQ(upd::NextHttpRequest(HttpResumeRule::kTransient, stCase.stEnd), stCase.eTransient) << stCase.pszWhat;
  }
}

TEST(HttpResumeRules, WaitsGrowToTheirCapAndEndAtTheDeadline) {
  upd::HTTP_RETRY_S stRetry;
  std::vector<uint32_t> aulWaits;
  uint64_t ullNow = 5000;  // the first break
  uint64_t ullLastStart = 0;
  for (uint32_t ulWait = upd::PlanHttpRetry(&stRetry, ullNow, true); ulWait != 0;
       ulWait = upd::PlanHttpRetry(&stRetry, ullNow, false)) {
    aulWaits.push_back(ulWait / 1000);
    ullLastStart = ullNow + ulWait;
    ullNow = ullLastStart + 30;  // the failed retry's own time
  }
  EXPECT_EQ(aulWaits, (std::vector<uint32_t>{1, 2, 4, 8, 16, 16, 16, 16, 16, 16}));
  // The last retry started within the 120 s, the next one would not have.
  EXPECT_LE(ullLastStart, 5000u + 120000u);
  EXPECT_GT(ullNow + 16000, 5000u + 120000u);
}

TEST(HttpResumeRules, BytesStartTheWaitsAgainButNotTheDeadline) {
  upd::HTTP_RETRY_S stRetry;
  EXPECT_EQ(upd::PlanHttpRetry(&stRetry, 0, true), 1000u);
  EXPECT_EQ(upd::PlanHttpRetry(&stRetry, 1000, false), 2000u);
  EXPECT_EQ(upd::PlanHttpRetry(&stRetry, 3000, false), 4000u);
  EXPECT_EQ(upd::PlanHttpRetry(&stRetry, 60000, true), 1000u);  // a resumed request delivered bytes
  EXPECT_EQ(upd::PlanHttpRetry(&stRetry, 61000, false), 2000u);
  // The deadline counts from the download's first break.
  EXPECT_EQ(upd::PlanHttpRetry(&stRetry, 118000, true), 1000u);
  EXPECT_EQ(upd::PlanHttpRetry(&stRetry, 119000, false), 0u);
  EXPECT_EQ(upd::PlanHttpRetry(&stRetry, 119500, true), 0u);
}

// Feeds a head as libcurl hands it over, a line at a time; the check's
// verdict: "take", "abort" (the request ends before its body).
std::string Feed(upd::HTTP_ANSWER_CHECK_S* pstCheck, const std::string& strHead) {
  size_t ulAt = 0;
  while (ulAt < strHead.size()) {
    const size_t ulEnd = strHead.find('\n', ulAt);
    const std::string strLine = strHead.substr(ulAt, ulEnd - ulAt + 1);
    ulAt = ulEnd + 1;
    if (!upd::TakeHttpHeader(pstCheck, strLine.data(), strLine.size())) return "abort";
  }
  return "take";
}

TEST(HttpResumeAnswer, TheFirstAnswerTellsWhatTheFileIs) {
  upd::HTTP_FILE_S stFile;
  upd::HTTP_ANSWER_CHECK_S stCheck;
  upd::BeginHttpAnswer(&stCheck, &stFile, 0);
  EXPECT_EQ(Feed(&stCheck,
                 "HTTP/1.1 302 Found\r\nLocation: /Program.bin\r\nContent-Length: 5\r\n\r\n"
                 "HTTP/1.1 200 OK\r\ncontent-length:  6291456 \r\nETag: \"5f3-a\"\r\n"
                 "Last-Modified: Mon, 21 Dec 2026 07:45:00 GMT\r\n\r\n"),
            "take");
  EXPECT_EQ(stCheck.eAnswer, HttpAnswer::kPackage);
  EXPECT_TRUE(stFile.bKnown);
  EXPECT_EQ(stFile.ullTotal, 6291456u);
  EXPECT_EQ(stFile.strEtag, "\"5f3-a\"");
  EXPECT_EQ(stFile.strLastModified, "Mon, 21 Dec 2026 07:45:00 GMT");

  // Any other first answer is written as it always was, and is no file to
  // resume.
  for (const char* pszHead :
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 30\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 30\r\n\r\n"}) {
    upd::HTTP_FILE_S stOther;
    upd::BeginHttpAnswer(&stCheck, &stOther, 0);
    EXPECT_EQ(Feed(&stCheck, pszHead), "take") << pszHead;
    EXPECT_EQ(stCheck.eAnswer, HttpAnswer::kOther) << pszHead;
    EXPECT_FALSE(stOther.bKnown) << pszHead;
  }
}

struct RESUMED_CASE_S {
  const char* pszHead;
  HttpAnswer eAnswer;
  const char* pszWhy;
};

// The first answer of the resumed cases: 1000 bytes with both validators.
upd::HTTP_FILE_S FirstAnswer() {
  upd::HTTP_FILE_S stFile;
  stFile.bKnown = true;
  stFile.ullTotal = 1000;
  stFile.strEtag = "\"a\"";
  stFile.strLastModified = "Mon, 21 Dec 2026 07:45:00 GMT";
  return stFile;
}

TEST(HttpResumeAnswer, OnlyTheRestOfTheSameFileIsTaken) {
  const std::string strSame = "ETag: \"a\"\r\nLast-Modified: Mon, 21 Dec 2026 07:45:00 GMT\r\n";
  const std::string strRest = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\n";
  const RESUMED_CASE_S astCases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 600\r\nContent-Range: bytes 400-999/1000\r\n", kPkg, ""},
      {"HTTP/2 206\r\ncontent-range: bytes 400-999/1000\r\n", kPkg, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\n", kPkg, ""},
      {"HTTP/1.1 301 Moved\r\nLocation: http://mirror/Program.bin\r\n\r\n"
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\n",
       kPkg, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n", HttpAnswer::kRefused, "answer 200"},
      {"HTTP/1.1 404 Not Found\r\n", HttpAnswer::kRefused, "answer 404"},
      {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\n", HttpAnswer::kRefused, "answer 416"},
      {"HTTP/1.1 500 Internal Server Error\r\n", HttpAnswer::kRefused, "answer 500"},
      {"HTTP/1.1 302 Found\r\n", HttpAnswer::kRefused, "answer 302"},  // a redirect that goes nowhere
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n", HttpAnswer::kUnavailable, "answer 503"},
      {"HTTP/1.1 206 Partial Content\r\n", HttpAnswer::kRefused, "206 without a byte range"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: 400-999/1000\r\n", HttpAnswer::kRefused,
       "206 without a byte range"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/1000\r\n", HttpAnswer::kRefused,
       "range from byte 0, not 400"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-1199/1200\r\n", HttpAnswer::kRefused,
       "a file of 1200 bytes where it had 1000"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/*\r\n", HttpAnswer::kRefused,
       "a file of unknown length where it had 1000"},
  };
  for (const RESUMED_CASE_S& stCase : astCases) {
    upd::HTTP_FILE_S stFile = FirstAnswer();
    upd::HTTP_ANSWER_CHECK_S stCheck;
    upd::BeginHttpAnswer(&stCheck, &stFile, 400);
    const std::string strHead = std::string(stCase.pszHead) + strSame + "\r\n";
    EXPECT_EQ(Feed(&stCheck, strHead), stCase.eAnswer == kPkg ? "take" : "abort") << stCase.pszHead;
    EXPECT_EQ(stCheck.eAnswer, stCase.eAnswer) << stCase.pszHead;
    EXPECT_EQ(stCheck.strWhy, stCase.pszWhy) << stCase.pszHead;
  }

  // The validators the first answer had must come back unchanged.
  const RESUMED_CASE_S astValidators[] = {
      {"ETag: \"b\"\r\nLast-Modified: Mon, 21 Dec 2026 07:45:00 GMT\r\n", HttpAnswer::kRefused,
       "ETag \"b\" where it had \"a\""},
      {"Last-Modified: Mon, 21 Dec 2026 07:45:00 GMT\r\n", HttpAnswer::kRefused, "no ETag where it had \"a\""},
      {"ETag: \"a\"\r\nLast-Modified: Tue, 22 Dec 2026 08:00:00 GMT\r\n", HttpAnswer::kRefused,
       "Last-Modified Tue, 22 Dec 2026 08:00:00 GMT where it had Mon, 21 Dec 2026 07:45:00 GMT"},
      {"ETag: \"a\"\r\n", HttpAnswer::kRefused, "no Last-Modified where it had Mon, 21 Dec 2026 07:45:00 GMT"},
      {"etag: \"a\"\r\nlast-modified: Mon, 21 Dec 2026 07:45:00 GMT\r\n", kPkg, ""},
  };
  for (const RESUMED_CASE_S& stCase : astValidators) {
    upd::HTTP_FILE_S stFile = FirstAnswer();
    upd::HTTP_ANSWER_CHECK_S stCheck;
    upd::BeginHttpAnswer(&stCheck, &stFile, 400);
    EXPECT_EQ(Feed(&stCheck, strRest + stCase.pszHead + "\r\n"), stCase.eAnswer == kPkg ? "take" : "abort")
        << stCase.pszHead;
    EXPECT_EQ(stCheck.strWhy, stCase.pszWhy) << stCase.pszHead;
  }
}

TEST(HttpResumeAnswer, AFileWithoutValidatorsIsJudgedByItsRangeAlone) {
  upd::HTTP_FILE_S stFile;
  stFile.bKnown = true;
  stFile.ullTotal = 1000;
  upd::HTTP_ANSWER_CHECK_S stCheck;
  upd::BeginHttpAnswer(&stCheck, &stFile, 400);
  EXPECT_EQ(Feed(&stCheck, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000\r\nETag: \"z\"\r\n\r\n"),
            "take");
  // Trailers after the body change nothing.
  EXPECT_EQ(Feed(&stCheck, "X-Trailer: 1\r\n\r\n"), "take");
  EXPECT_EQ(stCheck.eAnswer, kPkg);
}

}  // namespace
