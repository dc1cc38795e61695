// SPDX-License-Identifier: Apache-2.0
// Job state, progress publication and the watch, on progress files in a
// temporary directory and with a shortened poll period.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job/job_state.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

class JobStateTest : public ::testing::Test {
 protected:
  void SetUp() override { upd::ResetJobState(); }
  void TearDown() override {
    upd::SetProgressFold(nullptr);
    upd::CloseLog();
    upd::ResetJobState();
  }
  std::string Progress() const { return m_dir.file("update_rate.log"); }

  test::TempDir m_dir;
};

TEST_F(JobStateTest, ProgressFileIsReplacedWholeWithMode0644) {
  UPDATE_SetProgressWith(Progress().c_str(), 100);
  UPDATE_SetProgressWith(Progress().c_str(), 7);
  EXPECT_EQ(test::ReadFile(Progress()), "7");  // no sign, no line break, old text gone
  struct stat st {};
  ASSERT_EQ(stat(Progress().c_str(), &st), 0);
  // clang-format off
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // clang-format on
  JOB_STATE_S stState = upd::GetJobState();
  EXPECT_EQ(stState.lProgress, 7);
  EXPECT_EQ(stState.lError, 0);
}

TEST_F(JobStateTest, FailureSignalAlwaysLeavesACode) {
  struct Case {
    int32_t lCode;
    int32_t lExpect;
  };
  for (const Case& c : {Case{0, -1}, Case{-4, -4}, Case{2, 2}}) {
    upd::ResetJobState();
    UPDATE_SetProgressWith(Progress().c_str(), 40);
    UPDATE_SetFailedWith(Progress().c_str(), c.lCode);
    JOB_STATE_S stState = upd::GetJobState();
    EXPECT_EQ(stState.lError, c.lExpect) << "code " << c.lCode;
    EXPECT_EQ(stState.lProgress, 40) << "a failure leaves the progress";
    EXPECT_EQ(test::ReadFile(Progress()), "101");
  }
}

TEST_F(JobStateTest, JobStateFieldsFollowTheirRules) {
  UPDATE_SetJobState(0, 30, 1);
  UPDATE_SetJobState(-2, 90, 0);  // a failure changes only the code
  JOB_STATE_S stState = upd::GetJobState();
  EXPECT_EQ(stState.lError, -2);
  EXPECT_EQ(stState.lProgress, 30);
  EXPECT_EQ(stState.ulDone, 1u);
  UPDATE_SetJobState(-3, 0, 0);  // a later failure overwrites the first
  EXPECT_EQ(upd::GetJobState().lError, -3);
  UPDATE_SetJobState(0, 0, 0);  // and the code never returns to 0
  EXPECT_EQ(upd::GetJobState().lError, -3);
}

TEST_F(JobStateTest, UnwritableProgressFileIsLoggedAndStateStillSet) {
  std::string strLog = m_dir.file("update.log");
  upd::OpenLogWith(strLog.c_str());
  std::string strBad = m_dir.file("missing/update_rate.log");
  UPDATE_SetProgressWith(strBad.c_str(), 60);
  upd::CloseLog();
  EXPECT_EQ(upd::GetJobState().lProgress, 60);
  EXPECT_NE(test::ReadFile(strLog).find("]failed to open " + strBad + " fd -1 \n"), std::string::npos);
}

TEST_F(JobStateTest, FoldHookRewritesValuesUpTo100Only) {
  upd::SetProgressFold([](uint32_t ulValue) { return ulValue / 2; });
  UPDATE_SetProgressWith(Progress().c_str(), 80);
  EXPECT_EQ(test::ReadFile(Progress()), "40");
  EXPECT_EQ(upd::GetJobState().lProgress, 40);
  UPDATE_SetProgressWith(Progress().c_str(), 100);  // the final value is folded too
  EXPECT_EQ(test::ReadFile(Progress()), "50");
  EXPECT_EQ(upd::GetJobState().lProgress, 50);
  UPDATE_SetProgressWith(Progress().c_str(), 101);  // the failure value passes unchanged
  EXPECT_EQ(test::ReadFile(Progress()), "101");
  // A fold that reports the download as failed turns the value into a failure.
  upd::SetProgressFold([](uint32_t) { return 101u; });
  upd::ResetJobState();
  UPDATE_SetProgressWith(Progress().c_str(), 10);
  EXPECT_EQ(upd::GetJobState().lError, -1);
}

// A worker that publishes through the job state, started as the job starts it.
struct WORKER_PLAN_S {
  std::string strProgress;
  void (*pfnSteps)(const WORKER_PLAN_S&);
};

void* RunPlan(void* pv) {
  auto* pstPlan = static_cast<WORKER_PLAN_S*>(pv);
  pstPlan->pfnSteps(*pstPlan);
  upd::MarkWorkerEnded();
  return nullptr;
}

constexpr uint32_t kPollMs = 10;

TEST_F(JobStateTest, WatchEndsOnSuccessDoneOrFailure) {
  struct Case {
    const char* pszName;
    void (*pfnSteps)(const WORKER_PLAN_S&);
    int32_t lExpect;
    const char* pszMessage;
  };
  const Case aCases[] = {
      {"progress 100",
       [](const WORKER_PLAN_S& p) {
         UPDATE_SetProgressWith(p.strProgress.c_str(), 60);
         UPDATE_SetProgressWith(p.strProgress.c_str(), 100);
       },
       0, ""},
      {"check-only done", [](const WORKER_PLAN_S&) { UPDATE_SetJobState(0, 0, 1); }, 0, ""},
      {"callee fails with 0", [](const WORKER_PLAN_S& p) { UPDATE_SetFailedWith(p.strProgress.c_str(), 0); }, -1,
       "err:-1!\n"},
      {"checksum mismatch", [](const WORKER_PLAN_S& p) { UPDATE_SetFailedWith(p.strProgress.c_str(), -4); }, -4,
       "err:-4!\n"},
  };
  for (const Case& c : aCases) {
    upd::ResetJobState();
    WORKER_PLAN_S stPlan{Progress(), c.pfnSteps};
    test::StdoutCapture capture;
    ASSERT_EQ(UPDATE_StartWorker(RunPlan, &stPlan), 0);
    int32_t lResult = UPDATE_WatchWith(kPollMs, 1000);
    ASSERT_TRUE(upd::WaitWorkerEnded(5000)) << c.pszName;
    std::string strOut = capture.Take();
    EXPECT_EQ(lResult, c.lExpect) << c.pszName;
    EXPECT_EQ(strOut, std::string("Begin to start watch!\n") + c.pszMessage) << c.pszName;
  }
}

// The watch's polls, counted through its pause: each pause may publish a
// value before the next poll, as a worker would between two polls.
struct PollScript {
  std::string strProgress;
  std::vector<std::pair<uint32_t, uint32_t>> aPublish;  // (after pause N, value)
  uint32_t ulPolls = 0;
  std::vector<uint32_t> aulPauseMs;
  bool bLockHeld = false;
};
PollScript* g_pstScript = nullptr;
constexpr uint32_t kDoneMark = UINT32_MAX;  // sets a check-only job's done mark instead of publishing

void ScriptedPause(uint32_t ulPollMs) {
  PollScript& st = *g_pstScript;
  ++st.ulPolls;
  st.aulPauseMs.push_back(ulPollMs);
  // The job lock is never held across the pause.
  if (upd::JobLock().try_lock()) {
    upd::JobLock().unlock();
  } else {
    st.bLockHeld = true;
  }
  for (const auto& [ulAfter, ulValue] : st.aPublish) {
    if (ulAfter != st.ulPolls) continue;
    if (ulValue == kDoneMark) {
      UPDATE_SetJobState(0, 0, 1);
    } else {
      UPDATE_SetProgressWith(st.strProgress.c_str(), ulValue);
    }
  }
  if (st.ulPolls > 100000) UPDATE_SetFailedWith(st.strProgress.c_str(), -99);  // a runaway watch ends the test
}

TEST_F(JobStateTest, WatchGivesUpAfterTheStallLimitOnly) {
  constexpr uint32_t kLimit = upd::kWatchStallLimit;
  constexpr uint32_t kPollMs = upd::kWatchPollMs;
  struct Case {
    const char* pszName;
    int32_t lBefore;  // published before the watch starts; -1: nothing
    std::vector<std::pair<uint32_t, uint32_t>> aPublish;
    int32_t lExpect;
    uint32_t ulPolls;
  };
  std::vector<std::pair<uint32_t, uint32_t>> aRising;
  for (uint32_t ulPoll = 1; ulPoll <= 1500; ++ulPoll) aRising.emplace_back(ulPoll, ulPoll / 16);
  aRising.emplace_back(1501, 100);
  const std::vector<Case> aCases = {
      // The first poll already counts when the progress is still 0.
      {"nothing published", -1, {}, -5, kLimit},
      {"0 published", 0, {}, -5, kLimit},
      {"50, then nothing: one rise, then the limit of stalls", 50, {}, -5, kLimit + 1},
      {"the same value again is no rise", 50, {{100, 50}, {400, 50}}, -5, kLimit + 1},
      {"a fall and a return to the highest are no rise", 50, {{10, 40}, {20, 50}}, -5, kLimit + 1},
      {"a rise at poll 301 starts the count again", -1, {{300, 60}}, -5, 301 + kLimit},
      {"100 on the poll before the limit ends first", -1, {{kLimit - 1, 100}}, 0, kLimit - 1},
      {"done mark on the poll before the limit ends first", -1, {{kLimit - 1, kDoneMark}}, 0, kLimit - 1},
      {"rising slowly runs well past the limit", -1, aRising, 0, 1501},
  };
  for (const Case& c : aCases) {
    upd::ResetJobState();
    if (c.lBefore >= 0) UPDATE_SetProgressWith(Progress().c_str(), static_cast<uint32_t>(c.lBefore));
    PollScript stScript{Progress(), c.aPublish, 0, {}, false};
    g_pstScript = &stScript;
    upd::SetWatchPause(ScriptedPause);
    test::StdoutCapture capture;
    int32_t lResult = UPDATE_WatchWith(kPollMs, kLimit);
    std::string strOut = capture.Take();
    upd::SetWatchPause(nullptr);
    g_pstScript = nullptr;
    EXPECT_EQ(lResult, c.lExpect) << c.pszName;
    EXPECT_EQ(stScript.ulPolls, c.ulPolls) << c.pszName;
    EXPECT_EQ(strOut, "Begin to start watch!\n") << c.pszName;  // no "err" for a stall
    EXPECT_FALSE(stScript.bLockHeld) << c.pszName;
    EXPECT_EQ(std::count(stScript.aulPauseMs.begin(), stScript.aulPauseMs.end(), kPollMs),
              static_cast<std::ptrdiff_t>(stScript.ulPolls))
        << c.pszName;
  }
}

TEST_F(JobStateTest, ShippedWatchPollsEveryPeriodUntilTheStallLimit) {
  // The shipped values; a test build that shortens them builds no unit tests.
  EXPECT_EQ(upd::kWatchPollMs, 1000u);
  EXPECT_EQ(upd::kWatchStallLimit, 601u);
  UPDATE_SetProgressWith(Progress().c_str(), 50);
  PollScript stScript{Progress(), {}, 0, {}, false};
  g_pstScript = &stScript;
  upd::SetWatchPause(ScriptedPause);
  test::StdoutCapture capture;
  int32_t lResult = UPDATE_Watch();
  upd::SetWatchPause(nullptr);
  g_pstScript = nullptr;
  (void)capture.Take();
  EXPECT_EQ(lResult, -5);
  EXPECT_EQ(stScript.ulPolls, upd::kWatchStallLimit + 1);
  ASSERT_FALSE(stScript.aulPauseMs.empty());
  EXPECT_EQ(stScript.aulPauseMs.front(), upd::kWatchPollMs);
}

TEST_F(JobStateTest, WatchEndsAtTheJobsEndNotAtItsNextPoll) {
  // A poll period far beyond the test's run: only the notification can end it.
  constexpr uint32_t kLongPollMs = 60000;
  struct Case {
    const char* pszName;
    void (*pfnSteps)(const WORKER_PLAN_S&);
    int32_t lExpect;
  };
  const Case aCases[] = {
      {"progress 100", [](const WORKER_PLAN_S& p) { UPDATE_SetProgressWith(p.strProgress.c_str(), 100); }, 0},
      {"done mark", [](const WORKER_PLAN_S&) { UPDATE_SetJobState(0, 0, 1); }, 0},
      {"failure", [](const WORKER_PLAN_S& p) { UPDATE_SetFailedWith(p.strProgress.c_str(), -4); }, -4},
  };
  for (const Case& c : aCases) {
    upd::ResetJobState();
    WORKER_PLAN_S stPlan{Progress(), c.pfnSteps};
    std::atomic<int32_t> lResult{1};
    std::thread watch([&] { lResult = UPDATE_WatchWith(kLongPollMs, 1000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the watch is waiting after its first poll
    test::StdoutCapture capture;
    ASSERT_EQ(UPDATE_StartWorker(RunPlan, &stPlan), 0);
    ASSERT_TRUE(upd::WaitWorkerEnded(5000)) << c.pszName;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lResult == 1 && std::chrono::steady_clock::now() < tEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)capture.Take();
    EXPECT_EQ(lResult, c.lExpect) << c.pszName << ": the watch did not wake at the job's end";
    if (lResult == 1) {
      UPDATE_SetJobState(-1, 0, 0);  // lets the thread end before it is joined
    }
    watch.join();
  }
}

TEST_F(JobStateTest, ProgressThatRisesDoesNotCutAPollShort) {
  // Values that rise but do not end the job wake nothing: the watch keeps
  // polling once a period, so a stall still means one whole period.
  std::atomic<bool> bWatching{true};
  std::atomic<int> iPublished{0};
  std::thread rising([&] {
    for (uint32_t ulValue = 1; ulValue <= 50 && bWatching; ++ulValue) {
      UPDATE_SetProgressWith(Progress().c_str(), ulValue);
      ++iPublished;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Two polls 200 ms apart see at most two rises: with 1 as the stall limit,
  // a watch woken by every value would count stalls between them and end early.
  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(UPDATE_WatchWith(200, 2), -5);
  bWatching = false;
  rising.join();
  EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(200));
}

TEST_F(JobStateTest, ServicesStopWaitsOnlyWhileServicesRemain) {
  struct Case {
    const char* pszName;
    std::vector<int> aiLeft;  // the answers of successive questions
    std::vector<uint32_t> aulPauses;
  };
  const Case aCases[] = {
      {"nothing was running", {0}, {}},
      {"gone after two pauses", {1, 1, 0}, {20, 20}},
      {"never gone: one second at most", std::vector<int>(100, 1), std::vector<uint32_t>(50, 20)},
      {"cannot tell: the whole second", {-1}, {1000}},
      {"cannot tell after a pause: the rest of the second", {1, -1}, {20, 980}},
  };
  static std::vector<int> s_aiLeft;
  static size_t s_ulAsked;
  static std::vector<uint32_t> s_aulPauses;
  static std::vector<std::string> s_astrShell;
  for (const Case& c : aCases) {
    s_aiLeft = c.aiLeft;
    s_ulAsked = 0;
    s_aulPauses.clear();
    s_astrShell.clear();
    const SERVICE_STOP_S stStop = {
        [](const char* pszCmd) {
          s_astrShell.emplace_back(pszCmd);
          return 1;
        },
        [] { return s_ulAsked < s_aiLeft.size() ? s_aiLeft[s_ulAsked++] : 0; },
        [](uint32_t ulMs) { s_aulPauses.push_back(ulMs); },
    };
    UPDATE_StopServicesWith(stStop);
    EXPECT_EQ(s_astrShell, std::vector<std::string>{"killall daemon core"}) << c.pszName;
    EXPECT_EQ(s_aulPauses, c.aulPauses) << c.pszName;
  }
}

TEST_F(JobStateTest, CompletionMarkIsWaitedFor) {
  EXPECT_FALSE(upd::WaitWorkerEnded(20));
  WORKER_PLAN_S stPlan{Progress(),
                       [](const WORKER_PLAN_S&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }};
  ASSERT_EQ(UPDATE_StartWorker(RunPlan, &stPlan), 0);
  EXPECT_TRUE(upd::WaitWorkerEnded(0));
  upd::ResetJobState();
  EXPECT_FALSE(upd::WaitWorkerEnded(1)) << "a new job starts without the mark";
}

// The libraries' thread-exit handlers (OpenSSL's per-thread state) run after
// the worker's mark; the process's exit-time cleanup must not overlap them,
// so the wait returns only once they are done.
std::atomic<bool> s_bExitHandlerDone{false};

TEST_F(JobStateTest, WaitOutlastsTheWorkersThreadExitHandlers) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key,
                               [](void*) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 s_bExitHandlerDone = true;
                               }),
            0);
  struct KEYED_PLAN_S {
    WORKER_PLAN_S stPlan;
    pthread_key_t key;
  };
  KEYED_PLAN_S stKeyed{{Progress(), [](const WORKER_PLAN_S&) {}}, key};
  s_bExitHandlerDone = false;
  ASSERT_EQ(UPDATE_StartWorker(
                [](void* pv) -> void* {
                  auto* pstKeyed = static_cast<KEYED_PLAN_S*>(pv);
                  (void)pthread_setspecific(pstKeyed->key, pstKeyed);
                  return RunPlan(&pstKeyed->stPlan);
                },
                &stKeyed),
            0);
  EXPECT_TRUE(upd::WaitWorkerEnded(5000));
  EXPECT_TRUE(s_bExitHandlerDone) << "the wait returned while the worker's exit handlers still ran";
  (void)pthread_key_delete(key);
}

}  // namespace
