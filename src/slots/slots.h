// SPDX-License-Identifier: Apache-2.0
// src/slots/ owns the firmware slots' boot state: the boot loader's variables, its choice and their changes.
// It may use job, package and platform; never bootenv, custom, flash or fetch (its siblings), nor app.
//
// A slot build keeps two copies of the firmware, slot A and slot B, and lets
// the boot loader choose between them by three variables of its redundant
// environment (docs/slots.md):
//   BOOT_ORDER   the slots in the order they are tried ("A B" or "B A")
//   BOOT_A_LEFT, BOOT_B_LEFT   boot attempts left (0 to 3)
// The boot loader decrements the count of the slot it starts and names the
// slot on the kernel command line ("update.slot=A"). This module reads those
// values, computes the boot loader's next choice by the same rules as its
// script, and changes them in one store each: the switch after an
// installation and the confirmation after a good boot. The environment is
// reached through libubootenv with the system's fw_env.config; only a slot
// build links it.
#pragma once

#include <cstddef>
#include <string>

namespace upd {

inline constexpr int kSlotA = 0;
inline constexpr int kSlotB = 1;
inline constexpr int kSlotUnknown = -1;
inline constexpr int kBootSlots = 2;
// The attempts a new or confirmed slot gets, and what the boot loader resets
// both counts to when none has any left.
inline constexpr int kBootAttempts = 3;

// "A" or "B"; "?" for any other value.
[[nodiscard]] const char* SlotName(int iSlot);

// The boot loader's variables as read: the order (each slot once) and the
// attempts left of each slot.
struct BOOT_STATE_S {
  int aiOrder[kBootSlots] = {kSlotA, kSlotB};
  int iOrderCount = 2;
  int aiLeft[kBootSlots] = {};
};

// The variables' texts (nullptr: not set) as the boot loader reads them: the
// words of the order that name a slot, each counted once ("A B" when none
// does); a count that is one decimal digit is its value, any other 0.
[[nodiscard]] BOOT_STATE_S ParseBootState(const char* pszOrder, const char* pszLeftA, const char* pszLeftB);

// The slot the boot loader starts next on this state (before its decrement),
// by its rules: the first slot of the order with attempts left; with none
// left anywhere the counts are reset and the first of the order starts.
[[nodiscard]] int NextBootSlot(const BOOT_STATE_S& stState);

// The slot named by "update.slot=A" or "update.slot=B" on a kernel command
// line, or kSlotUnknown (no such word, or another value).
[[nodiscard]] int SlotFromCmdline(const char* pszCmdline);

// The booted slot from the running kernel's command line, or kSlotUnknown.
[[nodiscard]] int BootedSlot();

// The texts of "update -slots" and "update -slots -json" for a state and the
// booted slot.
[[nodiscard]] std::string SlotsText(const BOOT_STATE_S& stState, int iBooted);
[[nodiscard]] std::string SlotsJson(const BOOT_STATE_S& stState, int iBooted);

// ---- The environment (libubootenv; slot builds only) ---------------------

// Reads the boot state: 0, or -1 with a message logged and echoed (no
// configuration, no valid copy of the environment).
[[nodiscard]] int LoadBootState(BOOT_STATE_S* pstState);

// Makes iSlot the slot the boot loader tries first, with the full count, in
// one store of the environment (the other copy keeps the previous state until
// the store is complete). 0, or -1 with a message.
[[nodiscard]] int SwitchBootSlot(int iSlot);

// Takes iSlot out of the boot order (the other slot alone remains), in one
// store, before anything is written into it; nothing is written when the
// order does not name it. 0, or -1 with a message.
[[nodiscard]] int ForgetBootSlot(int iSlot);

// Gives the booted slot the full count again, in one store; nothing is written
// when it has it already. 0, or -1 with a message.
[[nodiscard]] int ConfirmBootSlot(int iSlot);

}  // namespace upd
