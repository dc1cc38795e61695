// SPDX-License-Identifier: Apache-2.0
// The boot state as the boot loader reads it, its next choice, the booted
// slot on the kernel command line and the slot report's texts.
#include <gtest/gtest.h>

#include <string>

#include "slots/slots.h"

namespace {

using upd::BOOT_STATE_S;
using upd::kSlotA;
using upd::kSlotB;
using upd::kSlotUnknown;

// Feeds raw variable texts to ParseBootState and compares the order and the attempt counts. The
// two are parsed independently: a slot missing from the order still has its count read, as in the
// case "B" with 3 and 3.
TEST(BootState, VariablesAreReadAsTheBootLoaderReadsThem) {
  struct Case {
    const char* pszOrder;
    const char* pszLeftA;
    const char* pszLeftB;
    // Only the first iOrderCount elements are compared, so the second one in the "B" case is
    // filler.
    int aiOrder[2];
    int iOrderCount;
    int iLeftA;
    int iLeftB;
  };
  const Case kCases[] = {
      {"A B", "3", "3", {kSlotA, kSlotB}, 2, 3, 3},
      {"B A", "0", "2", {kSlotB, kSlotA}, 2, 0, 2},
      {"  B   A ", "1", "1", {kSlotB, kSlotA}, 2, 1, 1},
      {"B\tA\n", "1", "1", {kSlotB, kSlotA}, 2, 1, 1},
      {"B", "3", "3", {kSlotB, kSlotB}, 1, 3, 3},
      {"B B A", "3", "3", {kSlotB, kSlotA}, 2, 3, 3},  // each slot once
      {"C B x A", "3", "3", {kSlotB, kSlotA}, 2, 3, 3},
      {"AB", "3", "3", {kSlotA, kSlotB}, 2, 3, 3},  // no slot named: the default order
      {"", "3", "3", {kSlotA, kSlotB}, 2, 3, 3},
      {nullptr, nullptr, nullptr, {kSlotA, kSlotB}, 2, 0, 0},
      // One decimal digit is a count; anything else counts as none.
      {"A B", "9", "10", {kSlotA, kSlotB}, 2, 9, 0},
      {"A B", "-1", "", {kSlotA, kSlotB}, 2, 0, 0},
      {"A B", "3 ", "0x3", {kSlotA, kSlotB}, 2, 0, 0},
  };
  for (const Case& c : kCases) {
    const BOOT_STATE_S st = upd::ParseBootState(c.pszOrder, c.pszLeftA, c.pszLeftB);
    // Null stands for an unset variable and needs replacing here, because a std::string must not
    // be built from a null pointer.
    const std::string strCase = std::string(c.pszOrder ? c.pszOrder : "(unset)") + " / " +
                                (c.pszLeftA ? c.pszLeftA : "(unset)") + " / " + (c.pszLeftB ? c.pszLeftB : "(unset)");
    // Stops the test on a mismatch, since the loop below uses the expected count to index the
    // parsed order.
    ASSERT_EQ(st.iOrderCount, c.iOrderCount) << strCase;
    for (int i = 0; i < c.iOrderCount; ++i) EXPECT_EQ(st.aiOrder[i], c.aiOrder[i]) << strCase;
    // Counts are indexed by slot, not by place in the order: "B A" with 0 and 2 gives 0 for A and
    // 2 for B.
    EXPECT_EQ(st.aiLeft[kSlotA], c.iLeftA) << strCase;
    EXPECT_EQ(st.aiLeft[kSlotB], c.iLeftB) << strCase;
  }
}

TEST(BootState, NextBootIsTheFirstOfTheOrderWithAttemptsLeft) {
  struct Case {
    const char* pszOrder;
    const char* pszLeftA;
    const char* pszLeftB;
    int iNext;
  };
  // For "B A" with 3 and 0, B is skipped for lack of attempts and A is chosen. For "B" with 3 and
  // 0, A's attempts do not help because it is not in the order, so the choice falls back to B.
  const Case kCases[] = {
      {"A B", "3", "3", kSlotA}, {"B A", "3", "3", kSlotB}, {"B A", "3", "0", kSlotA},
      {"B A", "0", "1", kSlotB}, {"A B", "0", "0", kSlotA},  // none left: the reset, then the first
      {"B A", "0", "0", kSlotB}, {"B", "3", "0", kSlotB},    // a slot left out of the order is never tried
      {"B", "0", "0", kSlotB},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(upd::NextBootSlot(upd::ParseBootState(c.pszOrder, c.pszLeftA, c.pszLeftB)), c.iNext)
        << c.pszOrder << " / " << c.pszLeftA << " / " << c.pszLeftB;
  }
}

TEST(BootState, BootedSlotFromTheKernelCommandLine) {
  struct Case {
    const char* pszCmdline;
    int iSlot;
  };
  // The whole word must match, including the case of the slot letter; a prefix, a longer value or
  // an empty one leaves the slot unknown.
  const Case kCases[] = {
      {"console=ttyS0 root=/dev/mtdblock5 update.slot=A", kSlotA},
      {"update.slot=B console=ttyS0\n", kSlotB},
      {"update.slot=A\tupdate.slot=B", kSlotB},  // the last word counts
      {"console=ttyS0", kSlotUnknown},
      {"update.slot=", kSlotUnknown},
      {"update.slot=C", kSlotUnknown},
      {"update.slot=AB", kSlotUnknown},
      {"xupdate.slot=A", kSlotUnknown},
      {"update.slot=a", kSlotUnknown},
      {"", kSlotUnknown},
  };
  for (const Case& c : kCases) EXPECT_EQ(upd::SlotFromCmdline(c.pszCmdline), c.iSlot) << c.pszCmdline;
  // A missing command line is treated like one without the word.
  EXPECT_EQ(upd::SlotFromCmdline(nullptr), kSlotUnknown);
}

TEST(BootState, ReportTexts) {
  // A is booted while B comes first with attempts left, so the booted and next marks fall on
  // different slots and a mix-up would show.
  const BOOT_STATE_S st = upd::ParseBootState("B A", "3", "2");
  EXPECT_EQ(upd::SlotsText(st, kSlotA),
            "slot A: 3 of 3 boot attempts left, booted\n"
            "slot B: 2 of 3 boot attempts left, boots next\n"
            "boot order: B A\n");
  EXPECT_EQ(upd::SlotsJson(st, kSlotA),
            "{\"booted\": \"A\", \"next\": \"B\", \"order\": [\"B\", \"A\"], \"full_count\": 3, \"slots\": "
            "[{\"name\": \"A\", \"attempts_left\": 3, \"booted\": true, \"next\": false}, "
            "{\"name\": \"B\", \"attempts_left\": 2, \"booted\": false, \"next\": true}]}\n");
  // With no attempts left the next slot is still the first of the order, A. An unknown booted slot
  // must be a JSON null, not a quoted string, while the text report says it in words.
  const std::string strUnknown = upd::SlotsJson(upd::ParseBootState("A B", "0", "0"), kSlotUnknown);
  EXPECT_NE(strUnknown.find("\"booted\": null, \"next\": \"A\""), std::string::npos) << strUnknown;
  EXPECT_NE(upd::SlotsText(st, kSlotUnknown).find("booted slot: unknown"), std::string::npos);
}

}  // namespace
