// SPDX-License-Identifier: Apache-2.0
// The slot build's job steps and commands (see slot_install.h).
#include "app/slot_install.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/selfcopy.h"
#include "flash/writer.h"
#include "package/image_kind.h"
#include "platform/log.h"
#include "slots/slots.h"

namespace {

using namespace upd;

constexpr const char* kMod = "update";

// The slot being written and the slotted kinds still to be written into it.
struct SLOT_JOB_S {
  // Stays kSlotUnknown until BeginSlotInstall succeeds, which makes InstallSlotImage refuse to
  // write if it is called first.
  int iTarget = kSlotUnknown;
  uint32_t ulPending = 0;
};
// Carries the job from BeginSlotInstall, which fills it, through the InstallSlotImage calls, which
// clear one kind's bit per verified image. The boot slot is switched when no bit is left.
SLOT_JOB_S g_stSlotJob;

// Joins the two tables on iSlot, so a kind counts as slotted only when some slot pair carries its
// number.
uint32_t SlottedMask() {
  uint32_t ulMask = 0;
  for (const SLOT_PAIR_S& stPair : SlotPairs()) {
    for (const IMAGE_KIND_S& stKind : kImageKinds) {
      if (stKind.iSlot == stPair.iSlot) ulMask |= stKind.ulMask;
    }
  }
  return ulMask;
}

// "uImage, program and activex": the slotted kinds by their command words.
std::string SlottedWords() {
  std::string strOut;
  const std::span<const SLOT_PAIR_S> astPairs = SlotPairs();
  for (size_t i = 0; i < astPairs.size(); ++i) {
    for (const IMAGE_KIND_S& stKind : kImageKinds) {
      if (stKind.iSlot != astPairs[i].iSlot) continue;
      // The separator depends on the pair's index, not on what was appended: with three pairs,
      // index 1 gets ", " and index 2 gets " and ". This relies on one image kind per pair.
      if (i > 0) strOut += i + 1 == astPairs.size() ? " and " : ", ";
      strOut += stKind.apszKeywords[0];
    }
  }
  return strOut;
}

uint32_t RequestedSlotted(const UPDATE_PARA_S* pstPara) {
  const DEVICE_PROFILE_S* pstProfile = Profile();
  // Kinds the device profile does not support drop out here, so they are never waited for as
  // pending.
  return pstPara->UpdateType & pstProfile->ulSupportMask & SlottedMask();
}

int NoBootedSlot() {
  UPD_LOG_ECHO(kMod,
               "slot build: the kernel command line names no booted slot (update.slot=A or update.slot=B); "
               "nothing is installed.");
  return -1;
}

int MarkGood(char* pszProgram) {
  const int iBooted = BootedSlot();
  if (iBooted == kSlotUnknown) {
    UPD_PRINT(kMod, "the kernel command line names no booted slot (update.slot=A or update.slot=B).");
    return -1;
  }
  // A job switching the boot loader at this moment would race this store.
  if (FUNC_CountPid(pszProgram) > 1) {
    UPD_PRINT(kMod, "Update is running, please wait.");
    return -1;
  }
  if (ConfirmBootSlot(iBooted) != 0) return -1;
  UPD_PRINT(kMod, "slot %s is good: %d boot attempts.", SlotName(iBooted), kBootAttempts);
  return 0;
}

int ShowSlots(bool bJson) {
  BOOT_STATE_S stState;
  if (LoadBootState(&stState) != 0) return -1;
  const int iBooted = BootedSlot();
  const std::string strOut = bJson ? SlotsJson(stState, iBooted) : SlotsText(stState, iBooted);
  fputs(strOut.c_str(), stdout);
  fflush(stdout);
  return 0;
}

}  // namespace

namespace upd {

int CheckSlotJob(const UPDATE_PARA_S* pstPara) {
  const uint32_t ulSlotted = RequestedSlotted(pstPara);
  if (pstPara->DebugFlag == 1) {
    // Tests the raw request rather than ulSlotted, so a slotted kind is refused here even if the
    // profile does not support it.
    if ((pstPara->UpdateType & SlottedMask()) == 0) return 0;
    UPD_LOG_ECHO(kMod, "slot build: a raw image of %s is never written into a slot; install a package.",
                 SlottedWords().c_str());
    return -1;
  }
  // A check-only job writes nothing, so it needs neither a booted slot nor a boot state.
  if (pstPara->CheckFlag == 1) return 0;
  if (BootedSlot() == kSlotUnknown) return NoBootedSlot();
  BOOT_STATE_S stState;
  // The loaded values are not used; the call makes an unreadable boot state stop the job before
  // anything is written.
  if (LoadBootState(&stState) != 0) {
    UPD_LOG_ECHO(kMod, "slot build: nothing is installed.");
    return -1;
  }
  // Switching after a partial set would start a slot whose other images were not written by this
  // job. With a slotted mask of 0b111, a request for 0b010 is refused, while 0b111 and 0 (no
  // slotted kind) pass.
  if (ulSlotted != 0 && ulSlotted != SlottedMask()) {
    UPD_LOG_ECHO(kMod, "slot build: %s are installed together (FILE all); nothing is installed.",
                 SlottedWords().c_str());
    return -1;
  }
  return 0;
}

int BeginSlotInstall(const UPDATE_PARA_S* pstPara) {
  const int iBooted = BootedSlot();
  if (iBooted == kSlotUnknown) return NoBootedSlot();
  // The slots are numbered 0 and 1, so this picks the one that is not running.
  g_stSlotJob.iTarget = 1 - iBooted;
  g_stSlotJob.ulPending = RequestedSlotted(pstPara);
  if (g_stSlotJob.ulPending != 0) {
    UPD_LOG_ECHO(kMod, "slot build: slot %s is running; %s go into slot %s.", SlotName(iBooted), SlottedWords().c_str(),
                 SlotName(g_stSlotJob.iTarget));
  }
  return 0;
}

// Writes one image into the target slot, reads it back against the package, and switches the boot
// slot after the last pending kind. An error returns before the kind's bit is cleared, so the
// images that follow cannot trigger the switch.
int InstallSlotImage(const SLOT_PAIR_S& stPair, const UPDATE_INSTALL_S* pstInstall, const PACKAGE_FILE_S& stFile,
                     uint32_t ulKind) {
  const int iTarget = g_stSlotJob.iTarget;
  if (iTarget != kSlotA && iTarget != kSlotB) return NoBootedSlot();
  const uint32_t ulFlashType = Profile()->ulFlashType;
  int iRet = UPDATE_WriteFlashSlot(stPair, iTarget, pstInstall->pszBinFile, ulFlashType, stFile.FileOffset,
                                   stFile.FileLength, stFile.FlashOffset);
  if (iRet != 0) return iRet;
  // NOR places the image where the package puts it within slot A's place.
  const uint32_t ulAt = ulFlashType == FLASH_TYPE_NOR ? stFile.FlashOffset - stPair.astPart[0].ulOffset : 0;
  if (UPDATE_VerifyFlash(stPair.apszDev[iTarget], pstInstall->pszBinFile, stFile.FileOffset, stFile.FileLength, ulAt) !=
      0) {
    return -1;
  }
  g_stSlotJob.ulPending &= ~ulKind;
  // Success here means only that this image is in place: pending 0b101 less kind 0b001 leaves
  // 0b100, and the boot slot stays as it was.
  if (g_stSlotJob.ulPending != 0) return 0;
  // Every slotted image of the request is in the target slot as in the
  // package: only now may the boot loader start it.
  return SwitchBootSlot(iTarget) == 0 ? 0 : -1;
}

// Returns whether the words were a slot command; *piExit is set only then. A known command with
// wrong extra words still counts as handled and ends with the usage line and -1.
bool RunSlotCommand(int argc, char** argv, int* piExit) {
  if (argc < 2) return false;
  const bool bMarkGood = strcmp(argv[1], "-mark-good") == 0;
  const bool bSlots = strcmp(argv[1], "-slots") == 0;
  if (!bMarkGood && !bSlots) return false;
  if (bMarkGood && argc == 2) {
    *piExit = MarkGood(argv[0]);
  } else if (bSlots && (argc == 2 || (argc == 3 && strcmp(argv[2], "-json") == 0))) {
    *piExit = ShowSlots(argc == 3);
  } else {
    UPD_PRINT(kMod, "usage: update -mark-good | update -slots [-json]");
    *piExit = -1;
  }
  return true;
}

}  // namespace upd
