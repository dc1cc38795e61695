// SPDX-License-Identifier: Apache-2.0
// The boot state's reading, the boot loader's choice, the booted slot and the
// texts of the slot report. Nothing here touches the environment itself
// (slot_env.cpp does).
#include "slots/slots.h"

#include <cstdio>
#include <cstring>

#include "platform/sysinfo.h"

namespace {

using namespace upd;

// Indexed by slot number, so the entries must stay in the order of kSlotA and kSlotB. Parsing
// matches these names and both reports print them.
constexpr const char* kSlotNames[kBootSlots] = {"A", "B"};
constexpr const char* kCmdlineWord = "update.slot=";

// pszWord points into a longer text and has no NUL of its own, so the length is compared first.
// Without that test "AB" would still be refused by strncmp, but an empty word would compare equal
// over zero characters and pass as slot A.
int SlotOfWord(const char* pszWord, size_t ulLen) {
  for (int i = 0; i < kBootSlots; ++i) {
    if (ulLen == strlen(kSlotNames[i]) && strncmp(pszWord, kSlotNames[i], ulLen) == 0) return i;
  }
  return kSlotUnknown;
}

// "3" gives 3, while "10", "-1", an empty text and nullptr give 0. The second character is read
// only after the first proved to be a digit, so an empty text is not read past its NUL.
int ParseCount(const char* pszCount) {
  if (pszCount == nullptr || pszCount[0] < '0' || pszCount[0] > '9' || pszCount[1] != '\0') return 0;
  return pszCount[0] - '0';
}

// Blanks between words, as the boot loader's shell splits them.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The words of a blank-separated text, each handed to fnWord with its length.
template <typename Fn>
void ForEachWord(const char* psz, Fn&& fnWord) {
  while (psz != nullptr && *psz != '\0') {
    while (IsBlank(*psz)) ++psz;
    const char* pszEnd = psz;
    while (*pszEnd != '\0' && !IsBlank(*pszEnd)) ++pszEnd;
    // Blanks at the end of the text leave an empty word here, which is not handed on.
    if (pszEnd != psz) fnWord(psz, static_cast<size_t>(pszEnd - psz));
    psz = pszEnd;
  }
}

}  // namespace

namespace upd {

const char* SlotName(int iSlot) { return iSlot == kSlotA || iSlot == kSlotB ? kSlotNames[iSlot] : "?"; }

BOOT_STATE_S ParseBootState(const char* pszOrder, const char* pszLeftA, const char* pszLeftB) {
  BOOT_STATE_S stState;
  stState.iOrderCount = 0;
  ForEachWord(pszOrder, [&](const char* pszWord, size_t ulLen) {
    const int iSlot = SlotOfWord(pszWord, ulLen);
    if (iSlot == kSlotUnknown) return;
    // Dropping repeats also keeps iOrderCount within aiOrder: only two different slots can be
    // stored. "B x B A" becomes B, A with a count of 2.
    for (int i = 0; i < stState.iOrderCount; ++i) {
      if (stState.aiOrder[i] == iSlot) return;
    }
    stState.aiOrder[stState.iOrderCount++] = iSlot;
  });
  // An order that is unset or names no slot must not stay empty, because NextBootSlot reads
  // aiOrder[0] unconditionally.
  if (stState.iOrderCount == 0) {
    stState.aiOrder[0] = kSlotA;
    stState.aiOrder[1] = kSlotB;
    stState.iOrderCount = 2;
  }
  stState.aiLeft[kSlotA] = ParseCount(pszLeftA);
  stState.aiLeft[kSlotB] = ParseCount(pszLeftB);
  return stState;
}

// With the order B, A and counts A=2, B=0 the result is A. A slot missing from the order is not
// chosen, whatever its count.
int NextBootSlot(const BOOT_STATE_S& stState) {
  for (int i = 0; i < stState.iOrderCount; ++i) {
    if (stState.aiLeft[stState.aiOrder[i]] > 0) return stState.aiOrder[i];
  }
  return stState.aiOrder[0];  // after the reset, the first of the order
}

int SlotFromCmdline(const char* pszCmdline) {
  int iSlot = kSlotUnknown;
  const size_t ulPrefix = strlen(kCmdlineWord);
  // The last such word counts, as with the kernel's own parameters.
  ForEachWord(pszCmdline, [&](const char* pszWord, size_t ulLen) {
    // A bare "update.slot=" is not longer than the prefix and leaves an earlier result alone,
    // whereas "update.slot=C" after "update.slot=A" sets the result back to kSlotUnknown.
    if (ulLen > ulPrefix && strncmp(pszWord, kCmdlineWord, ulPrefix) == 0) {
      iSlot = SlotOfWord(pszWord + ulPrefix, ulLen - ulPrefix);
    }
  });
  return iSlot;
}

int BootedSlot() {
  char szLine[4096];
  // A failed read gives the same result as a command line without the word, so callers cannot tell
  // the two apart.
  if (ReadKernelCmdline(szLine, sizeof(szLine)) != 0) return kSlotUnknown;
  return SlotFromCmdline(szLine);
}

std::string SlotsText(const BOOT_STATE_S& stState, int iBooted) {
  const int iNext = NextBootSlot(stState);
  std::string strOut;
  for (int i = 0; i < kBootSlots; ++i) {
    char szLine[96];
    snprintf(szLine, sizeof(szLine), "slot %s: %d of %d boot attempts left%s%s\n", kSlotNames[i], stState.aiLeft[i],
             kBootAttempts, i == iBooted ? ", booted" : "", i == iNext ? ", boots next" : "");
    strOut += szLine;
  }
  strOut += "boot order:";
  for (int i = 0; i < stState.iOrderCount; ++i) strOut += std::string(" ") + kSlotNames[stState.aiOrder[i]];
  strOut += iBooted == kSlotUnknown ? "\nbooted slot: unknown (no update.slot on the kernel command line)\n" : "\n";
  return strOut;
}

std::string SlotsJson(const BOOT_STATE_S& stState, int iBooted) {
  const int iNext = NextBootSlot(stState);
  // An unknown slot becomes a bare JSON null, a known one a quoted name.
  auto Name = [](int iSlot) {
    return iSlot == kSlotUnknown ? std::string("null") : "\"" + std::string(SlotName(iSlot)) + "\"";
  };
  std::string strOut = "{\"booted\": " + Name(iBooted) + ", \"next\": " + Name(iNext) + ", \"order\": [";
  for (int i = 0; i < stState.iOrderCount; ++i) strOut += (i > 0 ? ", " : "") + Name(stState.aiOrder[i]);
  strOut += "], \"full_count\": " + std::to_string(kBootAttempts) + ", \"slots\": [";
  for (int i = 0; i < kBootSlots; ++i) {
    strOut += std::string(i > 0 ? ", " : "") + "{\"name\": " + Name(i) +
              ", \"attempts_left\": " + std::to_string(stState.aiLeft[i]) +
              ", \"booted\": " + (i == iBooted ? "true" : "false") + ", \"next\": " + (i == iNext ? "true" : "false") +
              "}";
  }
  return strOut + "]}\n";
}

}  // namespace upd
