// SPDX-License-Identifier: Apache-2.0
// The resume rules of the cloud download and the check of a resumed
// request's answer (fetch/http_resume.h).
#include "fetch/http_resume.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace upd {
namespace {

// Reads the header lines of a download request's answers, judges the final one, and decides from
// the way the request ended whether the rest is asked for. BeginHttpAnswer comes before a request;
// then TakeHttpHeader takes its lines: a status line clears the answer's fields, field lines fill
// them, and the empty line brings the verdict. The first request's verdict records the total and
// validators in the HTTP_FILE_S that later verdicts compare against, so that record must last for
// the whole download. NextHttpRequest and PlanHttpRetry turn the request's end into a stop, a
// resume or a wait.
constexpr int kCurlCouldntConnect = 7;  // CURLE_COULDNT_CONNECT
constexpr int kCurlPartialFile = 18;    // CURLE_PARTIAL_FILE
constexpr int kCurlTimedOut = 28;       // CURLE_OPERATION_TIMEDOUT
constexpr int kCurlGotNothing = 52;     // CURLE_GOT_NOTHING
constexpr int kCurlRecvError = 56;      // CURLE_RECV_ERROR
constexpr long kPartialContent = 206;
constexpr long kServiceUnavailable = 503;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The text between two positions without the blanks around it.
std::string Trimmed(const char* pBegin, const char* pEnd) {
  while (pBegin < pEnd && IsSpace(*pBegin)) ++pBegin;
  while (pEnd > pBegin && IsSpace(pEnd[-1])) --pEnd;
  return {pBegin, pEnd};
}

// Reads a decimal number at *ppCur (at least one digit, no overflow).
bool ReadNumber(const char** ppCur, const char* pEnd, uint64_t* pullValue) {
  const char* p = *ppCur;
  uint64_t ullValue = 0;
  while (p < pEnd && *p >= '0' && *p <= '9') {
    const auto ulDigit = static_cast<uint64_t>(*p - '0');
    // Tested before the multiplication, so the value cannot wrap: after 1844674407370955161 a
    // digit 5 gives exactly UINT64_MAX and passes, a 6 is refused.
    if (ullValue > (UINT64_MAX - ulDigit) / 10) return false;
    ullValue = ullValue * 10 + ulDigit;
    ++p;
  }
  // On either failure *ppCur and *pullValue stay untouched, so the caller can look at the same
  // position again.
  if (p == *ppCur) return false;
  *ppCur = p;
  *pullValue = ullValue;
  return true;
}

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*".
void ReadContentRange(HTTP_ANSWER_CHECK_S* pstCheck, const std::string& strValue) {
  const char* p = strValue.c_str();
  const char* pEnd = p + strValue.size();
  uint64_t ullLast = 0;
  // The size is tested first because p[5] is read to find the blank after the unit.
  if (strValue.size() < 6 || strncasecmp(p, "bytes", 5) != 0 || !IsSpace(p[5])) return;
  p += 6;
  while (p < pEnd && IsSpace(*p)) ++p;
  // The end is tested before *p++ reads. A return here may leave ullRangeFirst set without setting
  // bRange, which JudgeResumed checks before it uses the numbers.
  if (!ReadNumber(&p, pEnd, &pstCheck->ullRangeFirst) || p == pEnd || *p++ != '-') return;
  if (!ReadNumber(&p, pEnd, &ullLast) || p == pEnd || *p++ != '/' || ullLast < pstCheck->ullRangeFirst) return;
  pstCheck->bTotalKnown = ReadNumber(&p, pEnd, &pstCheck->ullRangeTotal) && p == pEnd;
  pstCheck->bRange = pstCheck->bTotalKnown || (p + 1 == pEnd && *p == '*');
}

void TakeField(HTTP_ANSWER_CHECK_S* pstCheck, const char* pLine, const char* pEnd) {
  const char* pColon = std::find(pLine, pEnd, ':');
  if (pColon == pEnd) return;
  // strcasecmp needs a terminated string, which the name inside the line is not, so it is copied.
  const std::string strName(pLine, pColon);
  const std::string strValue = Trimmed(pColon + 1, pEnd);
  const char* pszName = strName.c_str();
  if (strcasecmp(pszName, "Location") == 0) {
    pstCheck->bLocation = !strValue.empty();
  } else if (strcasecmp(pszName, "Content-Range") == 0) {
    ReadContentRange(pstCheck, strValue);
  } else if (strcasecmp(pszName, "Content-Length") == 0) {
    const char* p = strValue.c_str();
    // The number must fill the whole value: "12, 12" stops at the comma and leaves the length
    // unknown.
    pstCheck->bLength = ReadNumber(&p, p + strValue.size(), &pstCheck->ullLength) && *p == '\0';
  } else if (strcasecmp(pszName, "ETag") == 0) {
    pstCheck->strEtag = strValue;
  } else if (strcasecmp(pszName, "Last-Modified") == 0) {
    pstCheck->strLastModified = strValue;
  }
}

// One request can bring several answers. Without this reset a redirect's Location or ETag would
// count for the answer after it.
void StartAnswer(HTTP_ANSWER_CHECK_S* pstCheck, const char* pLine, const char* pEnd) {
  pstCheck->lStatus = 0;
  pstCheck->bLocation = pstCheck->bRange = pstCheck->bTotalKnown = pstCheck->bLength = false;
  pstCheck->ullRangeFirst = pstCheck->ullRangeTotal = pstCheck->ullLength = 0;
  pstCheck->strEtag.clear();
  pstCheck->strLastModified.clear();
  // "HTTP/1.1 206 Partial Content", "HTTP/2 206"
  const char* p = std::find(pLine, pEnd, ' ');
  while (p < pEnd && IsSpace(*p)) ++p;
  uint64_t ullStatus = 0;
  // An unreadable status, or one of 1000 and above, stays 0. That is neither interim nor a
  // redirect, so it is judged: kOther on a first request, refused on a resumed one.
  if (ReadNumber(&p, pEnd, &ullStatus) && ullStatus < 1000) pstCheck->lStatus = static_cast<long>(ullStatus);
}

// The constant false lets JudgeResumed set the verdict and stop the request in one return
// statement.
bool Refuse(HTTP_ANSWER_CHECK_S* pstCheck, HttpAnswer eAnswer, const std::string& strWhy) {
  pstCheck->eAnswer = eAnswer;
  pstCheck->strWhy = strWhy;
  return false;
}

std::string Number(uint64_t ullValue) { return std::to_string(ullValue); }

// A validator the first answer had must come back unchanged.
bool Changed(const std::string& strFirst, const std::string& strNow) { return !strFirst.empty() && strNow != strFirst; }

// Gives "ETag B where it had A", or "no ETag where it had A" when the field is now absent.
std::string Validator(const char* pszName, const std::string& strFirst, const std::string& strNow) {
  return (strNow.empty() ? std::string("no ") + pszName : std::string(pszName) + " " + strNow) + " where it had " +
         strFirst;
}

// The final answer to a resumed request: the rest of the same file, or refused.
bool JudgeResumed(HTTP_ANSWER_CHECK_S* pstCheck) {
  const HTTP_FILE_S& stFile = *pstCheck->pstFile;
  const long lStatus = pstCheck->lStatus;
  // Kept apart from the other refusals because NextHttpRequest may retry after it.
  if (lStatus == kServiceUnavailable) return Refuse(pstCheck, HttpAnswer::kUnavailable, "answer 503");
  if (lStatus != kPartialContent) return Refuse(pstCheck, HttpAnswer::kRefused, "answer " + std::to_string(lStatus));
  if (!pstCheck->bRange) return Refuse(pstCheck, HttpAnswer::kRefused, "206 without a byte range");
  // The body is appended to the bytes kept, so a range starting anywhere else would leave a gap or
  // repeat bytes.
  if (pstCheck->ullRangeFirst != pstCheck->ullOffset) {
    return Refuse(pstCheck, HttpAnswer::kRefused,
                  "range from byte " + Number(pstCheck->ullRangeFirst) + ", not " + Number(pstCheck->ullOffset));
  }
  // Once the size is known, a '*' total is refused too, since it cannot be compared.
  if (stFile.bKnown && (!pstCheck->bTotalKnown || pstCheck->ullRangeTotal != stFile.ullTotal)) {
    const std::string strTotal = pstCheck->bTotalKnown ? Number(pstCheck->ullRangeTotal) + " bytes" : "unknown length";
    return Refuse(pstCheck, HttpAnswer::kRefused, "a file of " + strTotal + " where it had " + Number(stFile.ullTotal));
  }
  if (Changed(stFile.strEtag, pstCheck->strEtag)) {
    return Refuse(pstCheck, HttpAnswer::kRefused, Validator("ETag", stFile.strEtag, pstCheck->strEtag));
  }
  if (Changed(stFile.strLastModified, pstCheck->strLastModified)) {
    return Refuse(pstCheck, HttpAnswer::kRefused,
                  Validator("Last-Modified", stFile.strLastModified, pstCheck->strLastModified));
  }
  pstCheck->eAnswer = HttpAnswer::kPackage;
  return true;
}

// The first request's final answer: any is written as ever; a 200 with a
// length tells what the file is.
void JudgeFirst(HTTP_ANSWER_CHECK_S* pstCheck) {
  HTTP_FILE_S& stFile = *pstCheck->pstFile;
  // Without a length there is no total to hold later answers to, so the file record stays as it
  // was.
  if (pstCheck->lStatus != 200 || !pstCheck->bLength) {
    pstCheck->eAnswer = HttpAnswer::kOther;
    return;
  }
  pstCheck->eAnswer = HttpAnswer::kPackage;
  stFile.bKnown = true;
  stFile.ullTotal = pstCheck->ullLength;
  stFile.strEtag = pstCheck->strEtag;
  stFile.strLastModified = pstCheck->strLastModified;
}

}  // namespace

bool ResumesAfterTimeout(int iCode, uint32_t ulLength, uint32_t ulReceived) {
  return iCode == kCurlTimedOut && ulReceived != 0 && ulLength != ulReceived;
}

HttpNext NextHttpRequest(HttpResumeRule eRule, const HTTP_REQUEST_END_S& stEnd) {
  // Comes before the rule is looked at, so both rules resume after a time-out.
  if (ResumesAfterTimeout(stEnd.iCode, stEnd.ulLength, stEnd.ulReceived)) return HttpNext::kResume;
  if (eRule != HttpResumeRule::kTransient || !stEnd.bFirstWasPackage) return HttpNext::kStop;
  // The verdict goes before libcurl's code: a different file stays different however often it is
  // asked for.
  if (stEnd.eAnswer == HttpAnswer::kRefused) return HttpNext::kStop;
  if (stEnd.eAnswer == HttpAnswer::kUnavailable) return stEnd.bResumed ? HttpNext::kRetry : HttpNext::kStop;
  switch (stEnd.iCode) {
    case kCurlPartialFile:
    case kCurlRecvError:
    case kCurlGotNothing:
      // With no byte kept there is nothing to continue from, so the download ends.
      return stEnd.ulTotal != 0 ? HttpNext::kRetry : HttpNext::kStop;
    case kCurlCouldntConnect:
      // A server that refuses the very first connection fails the download at once; one that has
      // already delivered bytes may be restarting.
      return stEnd.bResumed ? HttpNext::kRetry : HttpNext::kStop;
    default:
      return HttpNext::kStop;
  }
}

// Faults without bytes between them wait 1000, 2000, 4000, 8000, 16000 and again 16000 ms. The
// time of the first fault is set once and is not moved by later progress.
uint32_t PlanHttpRetry(HTTP_RETRY_S* pstRetry, uint64_t ullNowMs, bool bBytes) {
  if (!pstRetry->bFaulted) {
    pstRetry->bFaulted = true;
    pstRetry->ullFirstFaultMs = ullNowMs;
  }
  if (bBytes) pstRetry->ulLastWaitMs = 0;
  const uint32_t ulWait =
      pstRetry->ulLastWaitMs == 0 ? kHttpRetryFirstWaitMs : std::min(2 * pstRetry->ulLastWaitMs, kHttpRetryMaxWaitMs);
  // With the first fault at 0, a 16000 ms wait is still granted at 104000, as it ends exactly on
  // the deadline, but not at 104001. The 0 means no retry, so it must not be taken as a wait of no
  // length.
  if (ullNowMs + ulWait > pstRetry->ullFirstFaultMs + kHttpRetryDeadlineMs) return 0;
  pstRetry->ulLastWaitMs = ulWait;
  return ulWait;
}

// Resetting eAnswer makes TakeHttpHeader listen again. The answer's other fields are cleared
// later, by its status line.
void BeginHttpAnswer(HTTP_ANSWER_CHECK_S* pstCheck, HTTP_FILE_S* pstFile, uint64_t ullOffset) {
  pstCheck->ullOffset = ullOffset;
  pstCheck->pstFile = pstFile;
  pstCheck->lStatus = 0;
  pstCheck->eAnswer = HttpAnswer::kNone;
  pstCheck->strWhy.clear();
}

bool TakeHttpHeader(HTTP_ANSWER_CHECK_S* pstCheck, const char* pLine, size_t ulLen) {
  // After the final answer's head only trailers can come.
  if (pstCheck->eAnswer != HttpAnswer::kNone) return true;
  const char* pEnd = pLine + ulLen;
  while (pEnd > pLine && (pEnd[-1] == '\n' || pEnd[-1] == '\r')) --pEnd;
  // The length is tested first because the line need not be terminated.
  if (pEnd - pLine >= 5 && strncmp(pLine, "HTTP/", 5) == 0) {
    StartAnswer(pstCheck, pLine, pEnd);
    return true;
  }
  if (pEnd != pLine) {
    TakeField(pstCheck, pLine, pEnd);
    return true;
  }
  // The end of a head: an interim answer and a redirect that libcurl follows
  // are no verdict.
  const long lStatus = pstCheck->lStatus;
  // A 3xx without a Location cannot be followed, so it falls through and is judged as a final
  // answer.
  if ((lStatus >= 100 && lStatus < 200) || (lStatus >= 300 && lStatus < 400 && pstCheck->bLocation)) return true;
  // Offset 0 marks the first request, whose answer is accepted whatever its status.
  if (pstCheck->ullOffset == 0) {
    JudgeFirst(pstCheck);
    return true;
  }
  return JudgeResumed(pstCheck);
}

}  // namespace upd
