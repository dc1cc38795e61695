// SPDX-License-Identifier: Apache-2.0
// The slot build's streamed installation (see stream_install.h).
#include "app/stream_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "app/install.h"
#include "app/slot_install.h"
#include "custom/custom.h"
#include "flash/stream_write.h"
#include "job/job_state.h"
#include "package/crc.h"
#include "package/result.h"
#include "package/signature.h"
#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "slots/slots.h"

namespace upd {

namespace {

constexpr const char* kMod = "update";
constexpr mode_t kCustomMode = 0600;

uint32_t ReadLe32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// On a yaffs2 system a NAND program image carries out-of-band bytes, which
// only the device's own writer puts on the flash.
bool CarriesOob(uint32_t ulKind) {
  return Profile()->ulFlashType != FLASH_TYPE_NOR && (ulKind & (kMaskProgram | kMaskActivex)) != 0 &&
         UPDATE_IsRootfsYaffs2() == 0;
}

// Where in the slot's partition the image goes: NOR keeps the place the
// package gives it within slot A's partition, NAND starts at the beginning.
bool PlaceInSlot(const STREAM_IMAGE_S& stImage, uint32_t* pulAt) {
  *pulAt = 0;
  if (Profile()->ulFlashType != FLASH_TYPE_NOR) return true;
  const FLASH_PART_S& stA = stImage.pstPair->astPart[0];
  const uint64_t ullEnd = uint64_t{stImage.stFile.FlashOffset} + stImage.stFile.FileLength;
  if (stImage.stFile.FlashOffset < stA.ulOffset || ullEnd > uint64_t{stA.ulOffset} + stA.ulSize) return false;
  *pulAt = stImage.stFile.FlashOffset - stA.ulOffset;
  return true;
}

// Reads the package on from the stream, every byte through the pass and,
// where it falls in the customization archive, into its file.
class StreamCursor {
 public:
  StreamCursor(PackageStream* pStream, PackagePass* pPass, uint64_t ullAt, const STREAM_PLAN_S& stPlan)
      : m_pStream(pStream), m_pPass(pPass), m_ullAt(ullAt), m_stPlan(stPlan) {}

  [[nodiscard]] bool Ok() const { return m_pucBuf != nullptr; }
  [[nodiscard]] uint64_t At() const { return m_ullAt; }

  // Reads up to ullEnd (UINT64_MAX: to the end), each piece also to fnSink
  // when given: 0; -1 when the stream fails or ends first (bToEnd: the end is
  // expected), or the sink's failure.
  [[nodiscard]] int ReadTo(uint64_t ullEnd, const std::function<int(const unsigned char*, size_t)>& fnSink) {
    while (m_ullAt < ullEnd) {
      const uint64_t ullWant = ullEnd - m_ullAt < kCopyChunk ? ullEnd - m_ullAt : kCopyChunk;
      const ssize_t lRead = m_pStream->Read(m_pucBuf.get(), static_cast<size_t>(ullWant));
      if (lRead <= 0) return ullEnd == UINT64_MAX && lRead == 0 ? 0 : -1;
      const size_t n = static_cast<size_t>(lRead);
      m_pPass->Update(m_pucBuf.get(), n);
      if (Extract(n) != 0) return -1;
      m_ullAt += n;
      if (fnSink && fnSink(m_pucBuf.get(), n) != 0) return -1;
    }
    return 0;
  }

  // Ends the archive's file: 0 when it holds the whole archive.
  [[nodiscard]] int CloseCustom() {
    const bool bWhole = m_ulCustomDone == m_stPlan.stCustom.FileLength;
    m_stCustom.Reset();
    return bWhole ? 0 : -1;
  }

 private:
  // The part of the buffer's n bytes (at m_ullAt) that is the archive.
  int Extract(size_t n) {
    if (!m_stPlan.bCustom) return 0;
    const uint64_t ullFrom = std::max<uint64_t>(m_ullAt, m_stPlan.stCustom.FileOffset);
    const uint64_t ullTo =
        std::min<uint64_t>(m_ullAt + n, uint64_t{m_stPlan.stCustom.FileOffset} + m_stPlan.stCustom.FileLength);
    if (ullFrom >= ullTo) return 0;
    if (!m_stCustom.Valid()) {
      m_stCustom.Reset(CreateOwnFile(path::kCustomZip, kCustomMode, O_WRONLY));
      if (!m_stCustom.Valid()) {
        UPD_LOG_ECHO(kMod, "open pszUnpackFileName file:%s. fail", path::kCustomZip);
        return -1;
      }
    }
    const size_t ulLen = static_cast<size_t>(ullTo - ullFrom);
    if (upd::WriteAll(m_stCustom.Get(), m_pucBuf.get() + (ullFrom - m_ullAt), ulLen) != 0) {
      UPD_LOG_ECHO(kMod, "write new file fail");
      return -1;
    }
    m_ulCustomDone += static_cast<uint32_t>(ulLen);
    return 0;
  }

  PackageStream* m_pStream;
  PackagePass* m_pPass;
  uint64_t m_ullAt;
  const STREAM_PLAN_S& m_stPlan;
  AlignedBuffer m_pucBuf = AllocPageAligned(kCopyChunk);
  FdGuard m_stCustom;
  uint32_t m_ulCustomDone = 0;
};

// One image from the stream into the other slot.
int StreamImage(StreamCursor* pCursor, STREAM_IMAGE_S* pstImage, int iTarget) {
  const PACKAGE_FILE_S& stFile = pstImage->stFile;
  if (pCursor->ReadTo(stFile.FileOffset, nullptr) != 0) return -1;
  SlotStreamWriter stWriter;
  if (stWriter.Open(pstImage->pstPair->apszDev[iTarget], pstImage->ulAt, stFile.FileLength) != 0) return -1;
  const auto fnWrite = [&](const unsigned char* p, size_t n) { return stWriter.Write(p, n); };
  if (pCursor->ReadTo(uint64_t{stFile.FileOffset} + stFile.FileLength, fnWrite) != 0) {
    if (stWriter.Written() != stFile.FileLength) {
      UPD_LOG_ECHO(kMod, "the package ended or failed after %u of %u bytes of %.*s.", stWriter.Written(),
                   stFile.FileLength, static_cast<int>(sizeof(stFile.FileName)), stFile.FileName);
    }
    return -1;
  }
  if (stWriter.Finish() != 0) return -1;
  pstImage->ulCrc = stWriter.Crc();
  UPD_LOG_ECHO(kMod, "Write flash over.");
  return 0;
}

// The package's end has arrived: its checks, in the order the file job
// makes them. 0, or the failure code.
int CheckStreamedPackage(const UPDATE_INSTALL_S* pstInstall, const STREAM_PLAN_S& stPlan, PackagePass* pPass) {
  uint64_t ullSigned = 0;
  if constexpr (kSignatureOn) {
    if (CheckSignaturePass(pPass, &ullSigned) != 0) {
      UPDATE_CleanTmpFiles();
      return kResultCheckFailed;
    }
  }
  if (pstInstall->pstPara->ForceFlag != 1 && CompareFileCrc(pstInstall->ulCrcNum, pPass->Crc()) != 0) {
    UPD_LOG_ECHO(kMod, "update check crc failed.");
    UPDATE_CleanTmpFiles();
    return kResultCheckFailed;
  }
  for (const STREAM_IMAGE_S& stImage : stPlan.astImage) {
    if (!EntryWithinSigned(stImage.stFile, ullSigned, stImage.ulPos, "the streamed package")) return -1;
  }
  if (stPlan.bCustom && !EntryWithinSigned(stPlan.stCustom, ullSigned, CustomArchivePos(), "the streamed package")) {
    return -1;
  }
  return 0;
}

// After the checks: each image read back, then the one switch; then the
// customization, which changes the running system and so waits for them.
int CommitSlot(const STREAM_PLAN_S& stPlan, int iTarget) {
  for (const STREAM_IMAGE_S& stImage : stPlan.astImage) {
    if (VerifyFlashCrc(stImage.pstPair->apszDev[iTarget], stImage.ulAt, stImage.stFile.FileLength, stImage.ulCrc) !=
        0) {
      return -1;
    }
  }
  if (SwitchBootSlot(iTarget) != 0) return -1;
  if (stPlan.bCustom) {
    UPD_LOG_ONLY(kMod, "update custom file.");
    UPD_LOG_ONLY(kMod, "update UPDATE_LoadCustom.");
    if (UPDATE_LoadCustom(path::kCustomZip) != 0) UPD_LOG_ONLY(kMod, "load custom failed.");
  }
  return 0;
}

}  // namespace

bool TableFromHead(const unsigned char* pucHead, PACKAGE_TABLE_S* pstTable, std::string* pstrWhy) {
  const uint32_t ulCount = ReadLe32(pucHead + kCountOffset);
  if (ulCount == 0 || ulCount > kMaxHeadEntries) {
    *pstrWhy = ulCount == 0 ? "the table is empty" : "the table runs past the head area";
    return false;
  }
  pstTable->pstFileStruct.reset(static_cast<PACKAGE_FILE_S*>(calloc(ulCount, sizeof(PACKAGE_FILE_S))));
  if (!pstTable->pstFileStruct) {
    *pstrWhy = "out of memory";
    return false;
  }
  for (uint32_t i = 0; i < ulCount; ++i) {
    DecodeFileEntry(pucHead + kTableOffset + i * kFileEntrySize, &pstTable->pstFileStruct[i]);
  }
  pstTable->ulSubImageCount = ulCount;
  return true;
}

bool PlanStreamInstall(const UPDATE_PARA_S* pstPara, const PACKAGE_TABLE_S& stTable, STREAM_PLAN_S* pstPlan,
                       std::string* pstrWhy) {
  *pstPlan = STREAM_PLAN_S{};
  INSTALL_PASS_S astPass[kMaxInstallPasses];
  const size_t ulPasses = PlanInstallPasses(pstPara->UpdateType, Profile()->ulSupportMask, astPass);
  UPDATE_INSTALL_S stProbe{};
  stProbe.pstPara = pstPara;
  size_t ulSteps = 0;
  const INSTALL_STEP_S* pstSteps = InstallSteps(&ulSteps);
  size_t ulSlaves = 0;
  const INSTALL_STEP_S* pstSlaves = SlaveInstallSteps(&ulSlaves);
  uint64_t ullNext = kHeadAreaSize;  // the stream's images come in file order, after the head
  for (size_t p = 0; p < ulPasses; ++p) {
    const uint32_t ulMask = PassMask(&stProbe, astPass[p].ulMask);
    pstPlan->aulPassMask.push_back(ulMask);
    for (size_t i = 0; i < ulSteps + ulSlaves; ++i) {
      const INSTALL_STEP_S& stStep = i < ulSteps ? pstSteps[i] : pstSlaves[i - ulSteps];
      if (!StepRunsFor(stStep, ulMask)) continue;
      STREAM_IMAGE_S stImage;
      stImage.pstStep = &stStep;
      stImage.pstPair = SlotPairOf(KindSlot(stStep.ulKind));
      stImage.ulPos = Profile()->astPart[KindSlot(stStep.ulKind)].ulFileIndex;
      stImage.ulPassMask = ulMask;
      stImage.stFile = GetSubImage(stTable, stImage.ulPos);
      const char* pszName = stStep.pszAnnounce;
      if (stImage.pstPair == nullptr) {
        *pstrWhy = std::string("\"") + pszName + "\" is not written into a slot";
        return false;
      }
      if (stImage.stFile.FileLength == 0) {
        *pstrWhy = "no sub image at position " + std::to_string(stImage.ulPos);
        return false;
      }
      if (CarriesOob(stStep.ulKind)) {
        *pstrWhy = "its program images carry out-of-band data";
        return false;
      }
      if (stImage.stFile.FileOffset < ullNext) {
        *pstrWhy = "its images are not in file order";
        return false;
      }
      if (!PlaceInSlot(stImage, &stImage.ulAt)) {
        *pstrWhy = "an image lies outside its slot";
        return false;
      }
      ullNext = uint64_t{stImage.stFile.FileOffset} + stImage.stFile.FileLength;
      pstPlan->astImage.push_back(stImage);
    }
    const PACKAGE_FILE_S& stCustom = GetSubImage(stTable, CustomArchivePos());
    if ((ulMask & kMaskUboot) == 0 && stCustom.FileLength != 0) {
      pstPlan->bCustom = true;
      pstPlan->stCustom = stCustom;
    }
  }
  if (pstPlan->astImage.empty()) {
    *pstrWhy = "no slotted image is requested";
    return false;
  }
  if (pstPlan->bCustom && pstPlan->stCustom.FileOffset < kHeadAreaSize) {
    *pstrWhy = "the customization archive overlaps the head";
    return false;
  }
  return true;
}

int InstallFromStream(UPDATE_INSTALL_S* pstInstall, STREAM_PLAN_S* pstPlan, PackageStream* pStream, PackagePass* pPass,
                      uint64_t ullRead) {
  if (BeginSlotInstall(pstInstall->pstPara) != 0) return -1;
  const int iTarget = 1 - BootedSlot();
  // Whatever the slot held is gone with its first erase: the boot loader
  // must never be sent there before the new firmware is complete and checked.
  if (ForgetBootSlot(iTarget) != 0) return -1;
  StreamCursor stCursor(pStream, pPass, ullRead, *pstPlan);
  if (!stCursor.Ok()) return -1;
  size_t ulNext = 0;
  for (const uint32_t ulMask : pstPlan->aulPassMask) {
    pstInstall->ulMask = ulMask;
    if (int iRet = PrepareStreamedPass(pstInstall); iRet != 0) return iRet;
    for (; ulNext < pstPlan->astImage.size() && pstPlan->astImage[ulNext].ulPassMask == ulMask; ++ulNext) {
      STREAM_IMAGE_S& stImage = pstPlan->astImage[ulNext];
      AnnounceStep(pstInstall, *stImage.pstStep, stImage.ulPos);
      if (StreamImage(&stCursor, &stImage, iTarget) != 0) {
        if (stImage.pstStep->pszFailMsg != nullptr) UPD_LOG_ONLY(kMod, "%s", stImage.pstStep->pszFailMsg);
        // A failed transfer ends the job with its code; a failed write with -1.
        const bool bTransfer = pStream->Ended();
        const int iStream = pStream->Finish();
        return bTransfer && iStream != 0 ? iStream : -1;
      }
      if (stImage.pstStep->ulProgress != 0) UPDATE_SetProgress(stImage.pstStep->ulProgress);
    }
  }
  if (stCursor.ReadTo(UINT64_MAX, nullptr) != 0) {
    UPD_LOG_ECHO(kMod, "the package stream failed at byte %llu.", static_cast<unsigned long long>(stCursor.At()));
    const int iStream = pStream->Finish();
    return iStream != 0 ? iStream : -1;
  }
  if (const int iStream = pStream->Finish(); iStream != 0) return iStream;
  if (pstPlan->bCustom && stCursor.CloseCustom() != 0) {
    UPD_LOG_ECHO(kMod, "the customization archive runs past the end of the package.");
    return -1;
  }
  if (int iRet = CheckStreamedPackage(pstInstall, *pstPlan, pPass); iRet != 0) return iRet;
  return CommitSlot(*pstPlan, iTarget);
}

}  // namespace upd
