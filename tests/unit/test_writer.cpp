// SPDX-License-Identifier: Apache-2.0
// The partition writer as data: which commands a write runs for each flash
// type, system kind and target, and how the plan runner attempts, pauses,
// reports and returns (with a recording runner in place of the device tools).
// The real tools and applets run in the virtual recorder's system tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/profile.h"
#include "flash/writer.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

using upd::FLASH_PLAN_S;
using upd::FLASH_WRITE_S;
using upd::ROOTFS_KIND_S;
using Words = std::vector<std::string>;

// The lookup result is dereferenced unchecked, so callers may pass only ids that the profile table
// contains.
const DEVICE_PROFILE_S& Profile(uint32_t ulId) { return *UPDATE_GetDeviceProfile(ulId)->pstProfile; }

// The three flags stand in the order yaffs2, jffs2, squashfs. A bare system is the one with none
// of them set.
constexpr ROOTFS_KIND_S kBare = {false, false, false};
constexpr ROOTFS_KIND_S kYaffs2 = {true, false, false};
constexpr ROOTFS_KIND_S kJffs2 = {false, true, false};
constexpr ROOTFS_KIND_S kSquashfs = {false, false, true};

constexpr const char* kPkg = "/tmp/Program.bin";

// Every planned write shares these numbers: 4096 appears as "-g" (or "--skip"), 100 as "-l" (or
// "-s"), and 0xd40000 as the decimal "-o 13893632" of flashcp. The NAND commands do not carry the
// flash offset at all.
FLASH_WRITE_S Write(const char* pszDevice, uint32_t ulFlashType) {
  return FLASH_WRITE_S{pszDevice, kPkg, ulFlashType, 4096, 100, 0xd40000};
}

// pszOpt is the switch in front of the device, "-o" or "-p", which is the one word that varies
// with system and target. The image path comes last.
Words NandWrite(const char* pszOpt, const char* pszDevice) {
  return {"/usr/sbin/nandwrite", pszOpt, pszDevice, "-g", "4096", "-l", "100", "-m", kPkg};
}

Words Erase(const char* pszDevice) { return {"/tmp/busybox", "flash_eraseall", pszDevice}; }

// One expected plan. An empty word list means that the step is not run, and a null marker means
// that no marker line is printed.
struct PlanCase {
  const char* pszName;
  uint32_t ulProfile;
  ROOTFS_KIND_S stRootfs;
  const char* pszDevice;
  Words astrErase;
  Words astrWrite;
  const char* pszMarker;
  bool bClearRuntime;
  bool bSyncMmap;
};

// EXPECT_STREQ accepts two null pointers as equal and fails for null against text, so rows without
// a marker need no branch. The case name goes with each check because the callers loop over many
// rows.
void ExpectPlan(const PlanCase& c, const FLASH_PLAN_S& stPlan) {
  EXPECT_EQ(stPlan.astrErase, c.astrErase) << c.pszName;
  EXPECT_EQ(stPlan.astrWrite, c.astrWrite) << c.pszName;
  EXPECT_STREQ(stPlan.pszMarker, c.pszMarker) << c.pszName;
  EXPECT_EQ(stPlan.bClearRuntime, c.bClearRuntime) << c.pszName;
  EXPECT_EQ(stPlan.bSyncMmap, c.bSyncMmap) << c.pszName;
}

// Profile 9 is the shipped NAND board; 6 is a NAND board with a TV config
// partition (/dev/mtd9); 4 is a NOR board.
TEST(WriterPlan, CommandChoicePerSystemAndTarget) {
  // Slot writes on NOR address the whole chip through /dev/mtd0, so the offset is the absolute
  // flash offset, in decimal, whichever partition was named as the target.
  const Words kNorWrite = {"/tmp/busybox", "flashcp", "-g", "4096", "-l", "100", "-o", "13893632", kPkg, "/dev/mtd0"};
  // clang-format off
  const std::vector<PlanCase> aCases = {
      {"NOR config: erase only", 4, kBare, "/dev/mtd3", {}, Erase("/dev/mtd3"), nullptr, false, false},
      {"NOR kernel: whole chip", 4, kYaffs2, "/dev/mtd4", {}, kNorWrite, nullptr, false, false},
      {"NAND bare config: runtime cleared", 9, kBare, "/dev/mtd3", {}, {}, nullptr, true, false},
      {"NAND yaffs2 config: erase only", 9, kYaffs2, "/dev/mtd3", Erase("/dev/mtd3"), {}, nullptr, false, false},
      {"NAND squashfs config: erase only", 9, kSquashfs, "/dev/mtd3", Erase("/dev/mtd3"), {}, nullptr, false, false},
      {"NAND yaffs2 program", 9, kYaffs2, "/dev/mtd5", Erase("/dev/mtd5"), NandWrite("-o", "/dev/mtd5"),
       "MTD_PROGRAM", false, false},
      {"NAND yaffs2 web", 9, kYaffs2, "/dev/mtd6", Erase("/dev/mtd6"), NandWrite("-o", "/dev/mtd6"), "MTD_PROGRAM",
       false, false},
      {"NAND squashfs program", 9, kSquashfs, "/dev/mtd5", Erase("/dev/mtd5"), NandWrite("-p", "/dev/mtd5"),
       nullptr, false, false},
      {"NAND jffs2 program", 9, kJffs2, "/dev/mtd5", Erase("/dev/mtd5"), NandWrite("-p", "/dev/mtd5"), nullptr,
       false, false},
      {"NAND bare program", 9, kBare, "/dev/mtd5", Erase("/dev/mtd5"), NandWrite("-p", "/dev/mtd5"), nullptr, false,
       false},
      {"NAND yaffs2 kernel", 9, kYaffs2, "/dev/mtd4", Erase("/dev/mtd4"), NandWrite("-p", "/dev/mtd4"), nullptr,
       false, false},
      {"NAND bare boot loader", 9, kBare, "/dev/mtd1", Erase("/dev/mtd1"),
       {"/usr/sbin/nandwrite_mboot", "-g", "4096", "-l", "100", "-m", kPkg}, "MTD_BOOTLOAD", false, false},
      {"NAND yaffs2 boot loader", 9, kYaffs2, "/dev/mtd1", Erase("/dev/mtd1"), NandWrite("-p", "/dev/mtd1"), nullptr,
       false, false},
      {"NAND bare TV config", 6, kBare, "/dev/mtd9", Erase("/dev/mtd9"),
       {"/usr/sbin/ubiupdatevol", "/dev/ubi0_0", "--skip", "4096", "-s", "100", kPkg}, "MTD_BOOTLOAD", false, true},
      {"NAND squashfs TV config", 6, kSquashfs, "/dev/mtd9", Erase("/dev/mtd9"), NandWrite("-p", "/dev/mtd9"),
       nullptr, false, false},
  };
  // clang-format on
  for (const PlanCase& c : aCases) {
    const DEVICE_PROFILE_S& stProfile = Profile(c.ulProfile);
    // A new plan for each row keeps a field left over from the previous row from hiding one that
    // the planner did not set.
    FLASH_PLAN_S stPlan;
    ASSERT_EQ(upd::PlanWriteFlash(stProfile, c.stRootfs, Write(c.pszDevice, stProfile.ulFlashType), &stPlan), 0)
        << c.pszName;
    EXPECT_EQ(stPlan.bNor, stProfile.ulFlashType == upd::FLASH_TYPE_NOR) << c.pszName;
    ExpectPlan(c, stPlan);
  }
}

// The raw planner takes no system kind. The program partition therefore gets "-o" where the
// planner above would give a bare system "-p", and neither a marker nor the special boot-loader
// tool is chosen.
TEST(WriterPlan, RawWritesUseTheSystemBusyboxAndTheOwnDevice) {
  // clang-format off
  const std::vector<PlanCase> aCases = {
      {"NOR kernel into its own device", 4, kBare, "/dev/mtd4", {},
       {"/bin/busybox", "flashcp", "-g", "4096", "-l", "100", "-o", "13893632", kPkg, "/dev/mtd4"}, nullptr, false,
       false},
      {"NAND program on any system", 9, kBare, "/dev/mtd5", {"/bin/busybox", "flash_eraseall", "/dev/mtd5"},
       NandWrite("-o", "/dev/mtd5"), nullptr, false, false},
      {"NAND boot loader is no boot target", 9, kBare, "/dev/mtd1", {"/bin/busybox", "flash_eraseall", "/dev/mtd1"},
       NandWrite("-p", "/dev/mtd1"), nullptr, false, false},
  };
  // clang-format on
  for (const PlanCase& c : aCases) {
    const DEVICE_PROFILE_S& stProfile = Profile(c.ulProfile);
    FLASH_PLAN_S stPlan;
    ASSERT_EQ(upd::PlanWriteFlashRaw(stProfile, Write(c.pszDevice, stProfile.ulFlashType), &stPlan), 0) << c.pszName;
    ExpectPlan(c, stPlan);
  }
}

// A slot write runs the command slot A's partition would get, on the target
// slot's device; on NOR through that partition's own device at the offset
// within slot A's place, never through the whole chip. Pairs made by hand on
// board 9 (NAND) and 10 (NOR): slot A its kernel and program, slot B mtd9/10.
TEST(WriterPlan, SlotWritesUseSlotAsCommandOnTheTargetDevice) {
  // Builds a pair whose slot A is the board's real device and layout entry. Slot B copies that
  // entry and moves only its offset by 0x1000000, so both slots have the same size and a result
  // that used B's offset by mistake would differ visibly.
  auto Pair = [](uint32_t ulProfile, int iSlot, const char* pszB) {
    const DEVICE_PROFILE_S& stProfile = Profile(ulProfile);
    const FLASH_PART_S* pstMap = UPDATE_GetFlashLayout(ulProfile)->pstLayout;
    upd::SLOT_PAIR_S stPair;
    stPair.iSlot = iSlot;
    stPair.apszDev[0] = stProfile.astPart[iSlot].pszDevName;
    stPair.apszDev[1] = pszB;
    stPair.astPart[0] = pstMap[upd::SlotLayoutEntry(iSlot)];
    stPair.astPart[1] = stPair.astPart[0];
    stPair.astPart[1].ulOffset += 0x1000000;
    return stPair;
  };
  // The writes below still name /dev/mtd5, slot A's device. The slot argument alone decides the
  // device in the plan: 1 gives /dev/mtd10, 0 gives /dev/mtd5.
  const upd::SLOT_PAIR_S stProgram = Pair(9, upd::kSlotProgram, "/dev/mtd10");
  FLASH_PLAN_S stPlan;
  // The program on a yaffs2 system: "-o", as slot A's program would get.
  ASSERT_EQ(upd::PlanWriteFlashSlot(Profile(9), kYaffs2, stProgram, 1, Write("/dev/mtd5", 2), &stPlan), 0);
  EXPECT_EQ(stPlan.astrErase, Erase("/dev/mtd10"));
  EXPECT_EQ(stPlan.astrWrite, NandWrite("-o", "/dev/mtd10"));
  EXPECT_STREQ(stPlan.pszMarker, "MTD_PROGRAM");
  ASSERT_EQ(upd::PlanWriteFlashSlot(Profile(9), kYaffs2, stProgram, 0, Write("/dev/mtd5", 2), &stPlan), 0);
  EXPECT_EQ(stPlan.astrWrite, NandWrite("-o", "/dev/mtd5"));
  ASSERT_EQ(upd::PlanWriteFlashSlot(Profile(9), kSquashfs, stProgram, 1, Write("/dev/mtd5", 2), &stPlan), 0);
  EXPECT_EQ(stPlan.astrWrite, NandWrite("-p", "/dev/mtd10"));

  // NOR kernel of board 10 (slot A at 0xd0000, 0x1b0000 bytes).
  const upd::SLOT_PAIR_S stKernel = Pair(10, upd::kSlotKernel, "/dev/mtd9");
  FLASH_WRITE_S stWrite = Write("/dev/mtd4", upd::FLASH_TYPE_NOR);
  // The offset lies 0x200 bytes into slot A's kernel, so the expected command has "-o 512":
  // 0xd0200 minus the start 0xd0000. Slot B's own start does not enter, because flashcp is given
  // the partition's device and counts from its beginning.
  stWrite.ulFlashOffset = 0xd0000 + 0x200;
  ASSERT_EQ(upd::PlanWriteFlashSlot(Profile(10), kBare, stKernel, 1, stWrite, &stPlan), 0);
  EXPECT_TRUE(stPlan.astrErase.empty());
  EXPECT_EQ(stPlan.astrWrite,
            (Words{"/tmp/busybox", "flashcp", "-g", "4096", "-l", "100", "-o", "512", kPkg, "/dev/mtd9"}));
  // Outside slot A's place (before it, or running past its end): refused.
  for (uint32_t ulAt : {0xd0000u - 1, 0xd0000u + 0x1b0000u - 99u}) {
    // With a length of 100, the first offset starts one byte before the slot and the second, at
    // its end minus 99, runs one byte past it.
    stWrite.ulFlashOffset = ulAt;
    EXPECT_EQ(upd::PlanWriteFlashSlot(Profile(10), kBare, stKernel, 1, stWrite, &stPlan), -1) << ulAt;
  }
  // End minus 100 is the last offset that fits exactly. It also leaves stWrite valid, so the
  // refusal of slot 2 below can come only from the slot number.
  stWrite.ulFlashOffset = 0xd0000u + 0x1b0000u - 100u;
  EXPECT_EQ(upd::PlanWriteFlashSlot(Profile(10), kBare, stKernel, 1, stWrite, &stPlan), 0);
  // A target slot other than A or B, or without a device.
  EXPECT_EQ(upd::PlanWriteFlashSlot(Profile(10), kBare, stKernel, 2, stWrite, &stPlan), -1);
  // Slot A has a device here and only slot B lacks one; since slot 1 is the target, the plan is
  // refused.
  EXPECT_EQ(upd::PlanWriteFlashSlot(Profile(9), kYaffs2, Pair(9, upd::kSlotProgram, nullptr), 1, Write("/dev/mtd5", 2),
                                    &stPlan),
            -1);
}

TEST(WriterPlan, OperandsStayWholeAndTargetsWithoutDeviceAreRefused) {
  FLASH_WRITE_S stWrite = Write("/dev/mtd4", upd::FLASH_TYPE_NAND);
  // The path holds a space and a semicolon. As the plan is a list of words and not a shell line,
  // the path has to come out as one unchanged last word.
  stWrite.pszImage = "/var/my pkg;rm -rf x/Program.bin";
  FLASH_PLAN_S stPlan;
  ASSERT_EQ(upd::PlanWriteFlash(Profile(9), kYaffs2, stWrite, &stPlan), 0);
  EXPECT_EQ(stPlan.astrWrite.back(), "/var/my pkg;rm -rf x/Program.bin");

  // Profile 9 has no TV config partition: slot 13 gives no device.
  for (const char* pszDevice : {static_cast<const char*>(nullptr), "", Profile(9).astPart[13].pszDevName}) {
    // Null and empty names are both refused, by both planners, so no command is ever built with a
    // blank device operand.
    EXPECT_EQ(upd::PlanWriteFlash(Profile(9), kBare, Write(pszDevice, 2), &stPlan), -1);
    EXPECT_EQ(upd::PlanWriteFlashRaw(Profile(9), Write(pszDevice, 2), &stPlan), -1);
  }
  // An absent slot equals nothing, not even an absent device.
  EXPECT_EQ(upd::ClassifyFlashTarget(Profile(9), kBare, nullptr), upd::kTargetOther);
}

// ---- Running a plan -----------------------------------------------------------

struct Recorder {
  std::vector<std::string> astrCalls;  // every command, words joined
  std::vector<int> aiResults;          // results handed out in turn; the last repeats
  int iPauses = 0;
  std::vector<std::string> astrNvram;  // "name=value"
  int iNvramResult = 0;
};
// The lambdas of kFakeRunner capture nothing and reach the current recorder through this pointer.
// It is valid only between SetUp and TearDown of WriterRun.
Recorder* g_pstRec = nullptr;

// The caller must have recorded its command first, because the index is the number of calls minus
// one. With results {0, 1, 1, 0} the fourth call gets index 3, and a fifth is clamped to 3 as
// well. An empty list means that every command succeeds.
int NextResult() {
  Recorder& r = *g_pstRec;
  size_t i = r.astrCalls.size() - 1;
  return r.aiResults.empty() ? 0 : r.aiResults[std::min(i, r.aiResults.size() - 1)];
}

// The entries follow the order of the runner's fields: word command, shell command, pause, NVRAM
// write. Shell commands are recorded with "sh: " in front to tell them from word commands, and
// both draw from the same sequence of results. A pause is only counted, so the retry tests do not
// wait.
const upd::FLASH_RUNNER_S kFakeRunner = {
    [](std::span<const char* const> words) {
      std::string strLine;
      for (const char* psz : words) strLine += (strLine.empty() ? "" : " ") + std::string(psz);
      g_pstRec->astrCalls.push_back(strLine);
      return NextResult();
    },
    [](const char* pszCmd) {
      g_pstRec->astrCalls.push_back(std::string("sh: ") + pszCmd);
      return NextResult();
    },
    [] { ++g_pstRec->iPauses; },
    [](const NVRAM_ITEM_S* pstItem) {
      // NVRAM writes keep their own list and result and do not advance the command sequence.
      g_pstRec->astrNvram.push_back(std::string(pstItem->szName) + "=" + pstItem->szValue);
      return g_pstRec->iNvramResult;
    },
};

// Each test gets its own recorder and log directory. The usual path is Plan to build the commands,
// then Run to play them against the recorder and collect console and log.
class WriterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pstRec = &m_rec;
    upd::OpenLogWith(m_dir.file("update.log").c_str());
  }
  void TearDown() override {
    upd::CloseLog();
    g_pstRec = nullptr;
  }
  // Runs the plan; returns its result with the console in m_strOut.
  int Run(const FLASH_PLAN_S& stPlan) {
    // The capture covers only the plan run. The log is closed before it is read back, so a test
    // that calls Run again has to open the log first.
    test::StdoutCapture cap;
    int iRet = upd::RunFlashPlan(stPlan, kFakeRunner);
    m_strOut = cap.Take();
    upd::CloseLog();
    m_strLog = test::ReadFile(m_dir.file("update.log"));
    return iRet;
  }
  // The flash type is taken from the profile, so plan and board cannot disagree. EXPECT is used
  // because ASSERT needs a function that returns void.
  static FLASH_PLAN_S Plan(uint32_t ulProfile, ROOTFS_KIND_S stRootfs, const char* pszDevice) {
    FLASH_PLAN_S stPlan;
    EXPECT_EQ(
        upd::PlanWriteFlash(Profile(ulProfile), stRootfs, Write(pszDevice, Profile(ulProfile).ulFlashType), &stPlan),
        0);
    return stPlan;
  }
  test::TempDir m_dir;
  Recorder m_rec;
  std::string m_strOut, m_strLog;
};

TEST_F(WriterRun, EveryAttemptFailsWithAPauseBetweenTwo) {
  // The shipped policy.
  EXPECT_EQ(upd::kFlashWriteAttempts, 10);
  EXPECT_EQ(upd::kFlashWritePauseMs, 1000u);
  constexpr size_t kAttempts = upd::kFlashWriteAttempts;
  struct Case {
    uint32_t ulProfile;
    const char* pszDevice;
    std::string strAttempt3;
    std::string strFinal;
    // For NAND this makes 11 calls, one erase and ten writes; for NOR it makes ten, since its plan
    // has no separate erase.
    size_t ulCalls;  // the NAND erase runs once more, before the attempts
  };
  const Case aCases[] = {
      {9, "/dev/mtd4", "NAND flash write failed[3].\n", "NAND flash write final failed.\n", kAttempts + 1},
      {4, "/dev/mtd4", "NOR flash write failed[3] error [7]\n", "NOR flash write final failed.\n", kAttempts},
  };
  for (const Case& c : aCases) {
    m_rec = Recorder{};
    // Later calls repeat the last entry, so two results are enough: NAND gets 0 for the erase and
    // 7 for each write, NOR gets 7 from its first call on.
    m_rec.aiResults = {c.ulProfile == 9 ? 0 : 7, 7};  // the NAND erase succeeds
    upd::OpenLogWith(m_dir.file("update.log").c_str());
    // When the attempts run out the result is -1, not the tool's own 7.
    EXPECT_EQ(Run(Plan(c.ulProfile, kYaffs2, c.pszDevice)), -1);
    EXPECT_EQ(m_rec.astrCalls.size(), c.ulCalls);
    // Pauses lie between attempts and none follows the last, so ten attempts give nine.
    EXPECT_EQ(m_rec.iPauses, upd::kFlashWriteAttempts - 1);
    // Attempts are numbered from 0 in the messages, so the last one is [9]. Only the NOR text
    // carries the command's result.
    for (int n = 0; n < upd::kFlashWriteAttempts; ++n) {
      std::string strNeedle = c.ulProfile == 9 ? "NAND flash write failed[" + std::to_string(n) + "]."
                                               : "NOR flash write failed[" + std::to_string(n) + "] error [7]";
      EXPECT_NE(m_strOut.find(strNeedle), std::string::npos) << strNeedle;
    }
    EXPECT_NE(m_strOut.find(c.strAttempt3), std::string::npos);
    EXPECT_NE(m_strOut.find(c.strFinal), std::string::npos);
    EXPECT_EQ(m_strOut.find("Write flash over."), std::string::npos);
  }
}

TEST_F(WriterRun, SuccessAfterRetriesAndTheCommandLoggedOnce) {
  m_rec.aiResults = {0, 1, 1, 0};  // erase, two failed writes, then success
  EXPECT_EQ(Run(Plan(9, kYaffs2, "/dev/mtd5")), 0);
  ASSERT_EQ(m_rec.astrCalls.size(), 4u);
  EXPECT_EQ(m_rec.astrCalls[0], "/tmp/busybox flash_eraseall /dev/mtd5");
  EXPECT_EQ(m_rec.astrCalls[3], "/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 100 -m /tmp/Program.bin");
  // One pause after each of the two failed writes and none after the success or the erase.
  EXPECT_EQ(m_rec.iPauses, 2);
  // The write ran three times, yet its marker and command line are expected once. Only the failure
  // lines repeat.
  const std::string strExpect =
      "/tmp/busybox flash_eraseall /dev/mtd5\n"
      "MTD_PROGRAM\n"
      "/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 100 -m /tmp/Program.bin\n"
      "NAND flash write failed[0].\n"
      "NAND flash write failed[1].\n"
      "Write flash over.\n";
  EXPECT_EQ(m_strOut, strExpect);
}

TEST_F(WriterRun, FailingEraseIsNotRetriedAndItsResultReturned) {
  m_rec.aiResults = {5};
  // The erase result 5 is passed through as it is, unlike a failed write, which gives -1.
  EXPECT_EQ(Run(Plan(9, kYaffs2, "/dev/mtd4")), 5);
  // A single call shows both that the erase was not tried again and that no write followed it.
  EXPECT_EQ(m_rec.astrCalls.size(), 1u);
  EXPECT_EQ(m_rec.iPauses, 0);
  EXPECT_EQ(m_strOut, "/tmp/busybox flash_eraseall /dev/mtd4\nErase flash failed.\n");
  // The error number is expected in the log only; the exact console text above does not contain
  // it.
  EXPECT_NE(m_strLog.find("Erase flash failed, err=5\n"), std::string::npos);
}

TEST_F(WriterRun, WriteBeyondTheCommandLimitsFailsBeforeTheErase) {
  // The runner takes words of at most 63 characters (64 bytes with the NUL).
  struct Case {
    const char* pszName;
    std::string strImage;
    bool bRuns;
  };
  // The lengths add up as 1 + 62 = 63, 1 + 63 = 64 and 5 + 60 + 12 = 77 characters.
  const Case aCases[] = {
      {"63 characters: the largest word", "/" + std::string(62, 'p'), true},
      {"64 characters: the smallest refused", "/" + std::string(63, 'p'), false},
      {"77 characters", "/var/" + std::string(60, 'd') + "/Program.bin", false},
  };
  for (const Case& c : aCases) {
    m_rec = Recorder{};
    upd::OpenLogWith(m_dir.file("update.log").c_str());
    FLASH_WRITE_S stWrite = Write("/dev/mtd4", upd::FLASH_TYPE_NAND);
    stWrite.pszImage = c.strImage.c_str();
    FLASH_PLAN_S stPlan;
    // The planner accepts a path of any of these lengths. The limit is applied when the plan is
    // run.
    ASSERT_EQ(upd::PlanWriteFlash(Profile(9), kSquashfs, stWrite, &stPlan), 0);
    EXPECT_EQ(Run(stPlan), c.bRuns ? 0 : -1) << c.pszName;
    if (c.bRuns) {
      EXPECT_EQ(m_rec.astrCalls.size(), 2u) << c.pszName;  // the erase and the write
      continue;
    }
    // The check has to come before the first command: a partition erased for a write that cannot
    // be run would be left empty.
    EXPECT_TRUE(m_rec.astrCalls.empty()) << c.pszName;  // not even the erase
    EXPECT_EQ(m_strOut,
              "Write flash failed, command beyond the limits: /usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 100 -m " +
                  c.strImage + "\n")
        << c.pszName;
  }
}

TEST_F(WriterRun, BareConfigClearsTheRuntimeWhateverTheShellSays) {
  // The shell command reports failure, and the run is still expected to return 0, with no second
  // try.
  m_rec.aiResults = {1};
  EXPECT_EQ(Run(Plan(9, kBare, "/dev/mtd3")), 0);
  EXPECT_EQ(m_rec.astrCalls, (std::vector<std::string>{"sh: rm -rf /var/runtime/*"}));
  EXPECT_EQ(m_strOut, "rm -rf /var/runtime/*.\n");
}

TEST_F(WriterRun, ConfigErasedOnlyThenWriteOver) {
  // The erase is this plan's write step, so it ends with "Write flash over." like a real write.
  EXPECT_EQ(Run(Plan(4, kBare, "/dev/mtd3")), 0);  // NOR
  EXPECT_EQ(m_rec.astrCalls, (std::vector<std::string>{"/tmp/busybox flash_eraseall /dev/mtd3"}));
  EXPECT_EQ(m_strOut, "/tmp/busybox flash_eraseall /dev/mtd3\nWrite flash over.\n");
}

TEST_F(WriterRun, BareTvConfigSetsSyncMmapAndIgnoresItsFailure) {
  // Setting sync_mmap comes after the write, and its failure must not turn a finished write into a
  // failed update.
  m_rec.iNvramResult = -1;
  EXPECT_EQ(Run(Plan(6, kBare, "/dev/mtd9")), 0);
  EXPECT_EQ(m_rec.astrNvram, (std::vector<std::string>{"sync_mmap=1"}));
  EXPECT_NE(m_strOut.find("MTD_BOOTLOAD\n/usr/sbin/ubiupdatevol /dev/ubi0_0"), std::string::npos);
  // A failed write sets nothing.
  m_rec = Recorder{};
  // The erase succeeds and every write attempt fails, so the run ends before the NVRAM step.
  m_rec.aiResults = {0, 1};
  upd::OpenLogWith(m_dir.file("update.log").c_str());
  EXPECT_EQ(Run(Plan(6, kBare, "/dev/mtd9")), -1);
  EXPECT_TRUE(m_rec.astrNvram.empty());
}

TEST(WriterJffs2, OneKillForAllListedPartitions) {
  test::TempDir dir;
  // The text imitates a partition list: one heading line, then eight rows, mtd0 to mtd7. The
  // heading must not produce a process name.
  std::string strMtd = "dev:    size   erasesize  name\n";
  for (int i = 0; i < 8; ++i) strMtd += "mtd" + std::to_string(i) + ": 00100000 00020000 \"p\"\n";
  test::WriteFile(dir.file("mtd"), strMtd);
  // Static storage lets the lambda use the list without a capture. It is cleared first because it
  // would keep its contents if the test ran again in the same process.
  static std::vector<std::string> s_astr;
  s_astr.clear();
  auto pfnShell = [](const char* pszCmd) {
    s_astr.emplace_back(pszCmd);
    return 1;  // ignored
  };
  {
    test::StdoutCapture cap;
    upd::KillJffs2GcWith(dir.file("mtd").c_str(), pfnShell);
    std::string strOut = cap.Take();
    // The line looked for names only the last partition, while the command itself carries all
    // eight.
    EXPECT_NE(strOut.find("kill cmd killall -9 jffs2_gcd_mtd7\n"), std::string::npos);
  }
  // All the names go into one command, so the shell is started once and not once per partition.
  ASSERT_EQ(s_astr.size(), 1u);
  EXPECT_EQ(s_astr.front(),
            "killall -9 jffs2_gcd_mtd0 jffs2_gcd_mtd1 jffs2_gcd_mtd2 jffs2_gcd_mtd3 jffs2_gcd_mtd4 jffs2_gcd_mtd5 "
            "jffs2_gcd_mtd6 jffs2_gcd_mtd7");

  s_astr.clear();
  test::StdoutCapture cap;
  // A list that cannot be opened gives only the message: no command is run, not even one without
  // names.
  upd::KillJffs2GcWith(dir.file("none").c_str(), pfnShell);
  EXPECT_EQ(cap.Take(), "Failed to open No such file or directory\n");
  EXPECT_TRUE(s_astr.empty());
}

}  // namespace
