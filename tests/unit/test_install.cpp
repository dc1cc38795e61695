// SPDX-License-Identifier: Apache-2.0
// The installation sequence as data: the passes a request gets and the image
// step tables (order, masks, failure policy, progress values). Running the
// sequence writes the fixed temporary files and flash; that is tested in the
// virtual recorder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/install.h"
#include "flash/profile.h"

namespace {

using upd::INSTALL_PASS_S;
using upd::INSTALL_STEP_S;

// The planner turns a requested update type and a board's support mask into passes, and two step
// tables say what is written, in which order and which failures stop the run. This helper renders
// each planned pass as image name and hexadecimal mask, such as "Uboot.bin/0x4", so that a whole
// plan compares as a list of strings. The step tests likewise flatten table entries into
// comparable rows, and the last test ties the image kinds to the steps of both tables.
std::vector<std::string> Passes(uint32_t ulUpdateType, uint32_t ulSupportMask) {
  INSTALL_PASS_S astPass[upd::kMaxInstallPasses];
  size_t ulCount = upd::PlanInstallPasses(ulUpdateType, ulSupportMask, astPass);
  std::vector<std::string> astr;
  for (size_t i = 0; i < ulCount; ++i) {
    char sz[64];
    snprintf(sz, sizeof(sz), "%s/%#x", astPass[i].pszImageName, astPass[i].ulMask);
    astr.emplace_back(sz);
  }
  return astr;
}

TEST(InstallPasses, CompleteSetThenOnePassPerKind) {
  struct Case {
    const char* pszName;
    uint32_t ulUpdateType, ulSupportMask;
    std::vector<std::string> astrExpect;
  };
  // A request holding the board's whole set collapses into one All.bin pass, and what is left over
  // gets passes of its own in bit order. 0xab is 0xa3 plus 0x08, so it gives All.bin and then
  // Config.bin. With support mask 0x8ff the set also needs 0x800, so 0xa3 falls apart into four
  // single passes. The tool bit 0x40 never adds a pass, and the All.bin mask is 0x8a3 even where
  // the board's mask lacks 0x800.
  const std::vector<Case> aCases = {
      {"all on the shipped board", 0xa3, 0xff, {"All.bin/0x8a3"}},
      {"all with the tool bit", 0xe3, 0xff, {"All.bin/0x8a3"}},
      {"uImage alone", 0x001, 0xff, {"uImage.bin/0x1"}},
      {"uImage with the tool bit", 0x041, 0xff, {"uImage.bin/0x1"}},
      {"uImage and uboot", 0x005, 0xff, {"uImage.bin/0x1", "Uboot.bin/0x4"}},
      {"all and config", 0xab, 0xff, {"All.bin/0x8a3", "Config.bin/0x8"}},
      {"complete set of a TV board", 0x8a3, 0x8ff, {"All.bin/0x8a3"}},
      {"shipped set on a TV board is no complete set",
       0xa3,
       0x8ff,
       {"uImage.bin/0x1", "Program.bin/0x2", "Activex.bin/0x20", "Oem.bin/0x80"}},
      {"TvConfig alone gets its own pass", 0x800, 0x8ff, {"TvConfig.bin/0x800"}},
      {"slave kinds in bit order",
       0x700,
       0x7ff,
       {"SlaveUboot.bin/0x100", "SlaveKernel.bin/0x200", "SlaveProgram.bin/0x400"}},
      {"the tool alone installs nothing", 0x040, 0xff, {}},
  };
  for (const Case& c : aCases) EXPECT_EQ(Passes(c.ulUpdateType, c.ulSupportMask), c.astrExpect) << c.pszName;
}

// The announcement is a std::string so that rows compare by text, not by the address of a literal.
struct StepRow {
  uint32_t ulMask;
  int iSlot;
  bool bStops;
  uint32_t ulProgress;
  std::string strAnnounce;
};

std::vector<StepRow> Rows(const INSTALL_STEP_S* pstSteps, size_t ulCount) {
  std::vector<StepRow> aRows;
  for (size_t i = 0; i < ulCount; ++i) {
    // A step stops the sequence exactly when it has a failure message, so the policy is read from
    // that pointer.
    aRows.push_back({upd::StepMask(pstSteps[i]), upd::KindSlot(pstSteps[i].ulKind), pstSteps[i].pszFailMsg != nullptr,
                     pstSteps[i].ulProgress, pstSteps[i].pszAnnounce});
  }
  return aRows;
}

bool operator==(const StepRow& a, const StepRow& b) {
  return a.ulMask == b.ulMask && a.iSlot == b.iSlot && a.bStops == b.bStops && a.ulProgress == b.ulProgress &&
         a.strAnnounce == b.strAnnounce;
}

// GoogleTest finds this overload by argument type and uses it in failure messages instead of
// dumping the row's raw bytes.
void PrintTo(const StepRow& r, std::ostream* os) { *os << r.strAnnounce << " mask " << r.ulMask; }

// The order is the contract: kernel first, the boot loader and the config
// partition last; the web write and the config step never stop the sequence.
TEST(InstallSteps, OrderFailurePolicyAndProgress) {
  size_t ulCount = 0;
  const INSTALL_STEP_S* pstSteps = upd::InstallSteps(&ulCount);
  // Progress climbs through the table, and the slave table goes on from 90; the last row of each
  // table carries 0.
  const std::vector<StepRow> aExpect = {
      {0x001, upd::kSlotKernel, true, 60, "update uImage......"},
      {0x002, upd::kSlotProgram, true, 65, "update program......"},
      {0x800, upd::kSlotTvConfig, true, 70, "update tvconfig......"},
      {0x020, upd::kSlotWeb, false, 80, "update web oem activex & logo......"},
      {0x004, upd::kSlotUboot, true, 85, "loading u-boot.bin...."},
      {0x008, upd::kSlotConfig, false, 0, "remount config mtd as read-only"},
  };
  EXPECT_EQ(Rows(pstSteps, ulCount), aExpect);
  EXPECT_TRUE(pstSteps[0].bEchoReadLine);
  EXPECT_STREQ(pstSteps[ulCount - 1].pszAfterPrepare, "loading config....");
  EXPECT_NE(pstSteps[ulCount - 1].pfnPrepare, nullptr);
  EXPECT_FALSE(pstSteps[ulCount - 1].bNeedsImage);  // cleared, never written

  // Slave masks join two bits: 0x201 is the slave kernel's own 0x200 together with 0x001, the bit
  // of the main uImage.
  const std::vector<StepRow> aSlaveExpect = {
      {0x201, upd::kSlotSlaveKernel, true, 90, "update slave uImage......"},
      {0x402, upd::kSlotSlaveProgram, true, 95, "update slave program......"},
      {0x104, upd::kSlotSlaveUboot, true, 0, "loading slave u-boot.bin...."},
  };
  // The count is overwritten here, so checks that index the main table's last step have to come
  // before this call.
  pstSteps = upd::SlaveInstallSteps(&ulCount);
  EXPECT_EQ(Rows(pstSteps, ulCount), aSlaveExpect);
  EXPECT_EQ(pstSteps[0].iLayoutEntry, upd::kEntrySlaveKernel);
  EXPECT_EQ(pstSteps[1].iLayoutEntry, upd::kEntrySlaveProgram);
  EXPECT_EQ(pstSteps[2].iLayoutEntry, upd::kEntrySlaveUboot);
}

// A kind that has a partition but no step would be planned as a pass that
// writes nothing and still reports success.
TEST(InstallSteps, EveryKindWithAPartitionHasItsStep) {
  size_t ulMain = 0;
  size_t ulSlave = 0;
  const INSTALL_STEP_S* pstMain = upd::InstallSteps(&ulMain);
  const INSTALL_STEP_S* pstSlave = upd::SlaveInstallSteps(&ulSlave);
  for (const upd::IMAGE_KIND_S& stKind : upd::kImageKinds) {
    // Kinds without a partition slot have nothing to write and need no step.
    if (stKind.iSlot == upd::kSlotNone) continue;
    size_t ulSteps = 0;
    // The comparison uses the step's kind and not its StepMask, which for the slave kernel is
    // 0x201 and would equal no single kind. Adding up both tables and demanding exactly 1 also
    // catches a kind listed twice or in both.
    for (size_t i = 0; i < ulMain; ++i) ulSteps += pstMain[i].ulKind == stKind.ulMask ? 1 : 0;
    for (size_t i = 0; i < ulSlave; ++i) ulSteps += pstSlave[i].ulKind == stKind.ulMask ? 1 : 0;
    EXPECT_EQ(ulSteps, 1u) << stKind.pszFileName;
  }
}

}  // namespace
