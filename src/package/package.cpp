// SPDX-License-Identifier: Apache-2.0
// Package head layout, sub-image table reader and payload extraction.
#include "package/package.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/guards.h"
#include "platform/log.h"
#include "platform/ownfile.h"
#include "platform/text.h"

namespace upd {

namespace {

// Field offsets inside one 144-byte entry.
constexpr size_t kEntLength = 128;
constexpr size_t kEntOffset = 132;
constexpr size_t kEntFlash = 136;
constexpr size_t kEntReserved = 140;

const PACKAGE_FILE_S kAbsentEntry{};

}  // namespace

void DecodeFileEntry(const unsigned char* pucBytes, PACKAGE_FILE_S* pstEntry) {
  memcpy(pstEntry->FileName, pucBytes, kFileNameSize);
  pstEntry->FileLength = ReadLe32(pucBytes + kEntLength);
  pstEntry->FileOffset = ReadLe32(pucBytes + kEntOffset);
  pstEntry->FlashOffset = ReadLe32(pucBytes + kEntFlash);
  pstEntry->Reserved = ReadLe32(pucBytes + kEntReserved);
}

void EncodeFileEntry(const PACKAGE_FILE_S& stEntry, unsigned char* pucBytes) {
  memcpy(pucBytes, stEntry.FileName, kFileNameSize);
  WriteLe32(pucBytes + kEntLength, stEntry.FileLength);
  WriteLe32(pucBytes + kEntOffset, stEntry.FileOffset);
  WriteLe32(pucBytes + kEntFlash, stEntry.FlashOffset);
  WriteLe32(pucBytes + kEntReserved, stEntry.Reserved);
}

void DecodeHead(const unsigned char* pucBytes, PACKAGE_HEAD_S* pstHead) {
  memcpy(pstHead->szHeadInfo, pucBytes, kHeadInfoSize);
  memcpy(pstHead->szCompatList, pucBytes + kHeadInfoSize, kCompatListSize);
  pstHead->ulSubImageCount = ReadLe32(pucBytes + kCountOffset);
  for (size_t i = 0; i < kMaxHeadEntries; ++i) {
    DecodeFileEntry(pucBytes + kTableOffset + i * kFileEntrySize, &pstHead->astFile[i]);
  }
  memcpy(pstHead->aucRest, pucBytes + kTableOffset + kMaxHeadEntries * kFileEntrySize, sizeof(pstHead->aucRest));
}

void EncodeHead(const PACKAGE_HEAD_S& stHead, unsigned char* pucBytes) {
  memcpy(pucBytes, stHead.szHeadInfo, kHeadInfoSize);
  memcpy(pucBytes + kHeadInfoSize, stHead.szCompatList, kCompatListSize);
  WriteLe32(pucBytes + kCountOffset, stHead.ulSubImageCount);
  for (size_t i = 0; i < kMaxHeadEntries; ++i) {
    EncodeFileEntry(stHead.astFile[i], pucBytes + kTableOffset + i * kFileEntrySize);
  }
  memcpy(pucBytes + kTableOffset + kMaxHeadEntries * kFileEntrySize, stHead.aucRest, sizeof(stHead.aucRest));
}

const PACKAGE_FILE_S& GetSubImage(const PACKAGE_TABLE_S& stTable, uint32_t ulPos) {
  if (stTable.pstFileStruct == nullptr || ulPos >= stTable.ulSubImageCount) return kAbsentEntry;
  return stTable.pstFileStruct[ulPos];
}

bool HasSubImage(const PACKAGE_TABLE_S& stTable, uint32_t ulPos) { return GetSubImage(stTable, ulPos).FileLength != 0; }

bool EntryWithinSigned(const PACKAGE_FILE_S& stEntry, uint64_t ullSignedSize, uint32_t ulPos, const char* pszBinFile) {
  if (ullSignedSize == 0 || uint64_t{stEntry.FileOffset} + stEntry.FileLength <= ullSignedSize) return true;
  UPD_LOG_ECHO("update", "sub image at position %u runs past the signed part of %s, nothing written.", ulPos,
               pszBinFile);
  return false;
}

}  // namespace upd

namespace {

using upd::kFileEntrySize;

// Step 3 to 6 of the table reader on an open package: the count, then the
// whole table in one read into a zeroed block (entries decoded in place).
int ReadTable(int fd, const char* pszBinFile, PACKAGE_TABLE_S* pstTable) {
  unsigned char aucCount[4] = {};
  if (upd::ReadRetry(fd, aucCount, sizeof(aucCount)) != static_cast<ssize_t>(sizeof(aucCount)) ||
      upd::ReadLe32(aucCount) == 0) {
    UPD_LOG_ECHO("update", "Read image file failed. BinFile:%s", pszBinFile);
    return -1;
  }
  const uint32_t ulCount = upd::ReadLe32(aucCount);
  UPD_LOG_ECHO("update", "sub image count %lu", static_cast<unsigned long>(ulCount));

  // A count whose table cannot even be addressed is an allocation failure.
  void* pBlock = nullptr;
  if (ulCount <= SIZE_MAX / kFileEntrySize) pBlock = calloc(ulCount, kFileEntrySize);
  if (pBlock == nullptr) {
    UPD_LOG_ECHO("update", "malloc pstFileStruct failed.");
    return -1;
  }
  upd::FreePtr<PACKAGE_FILE_S[]> pstBlock(static_cast<PACKAGE_FILE_S*>(pBlock));
  const size_t ulBytes = static_cast<size_t>(ulCount) * kFileEntrySize;
  ssize_t lRead = upd::ReadRetry(fd, pBlock, ulBytes);
  if (lRead < 0) {
    UPD_LOG_ECHO("update", "Read image file failed.");
    return -1;
  }
  // Whole entries and a partial last one are decoded from their own bytes;
  // the bytes not read are still zero, which decodes to zero.
  unsigned char aucEntry[kFileEntrySize];
  const size_t ulGot = (static_cast<size_t>(lRead) + kFileEntrySize - 1) / kFileEntrySize;
  for (size_t i = 0; i < ulGot; ++i) {
    memcpy(aucEntry, &pstBlock[i], kFileEntrySize);
    upd::DecodeFileEntry(aucEntry, &pstBlock[i]);
  }
  pstTable->pstFileStruct = std::move(pstBlock);
  pstTable->ulSubImageCount = ulCount;
  return 0;
}

}  // namespace

int UPDATE_GetFileStruct(const char* pszBinFile, PACKAGE_TABLE_S* pstTable) {
  pstTable->pstFileStruct.reset();
  pstTable->ulSubImageCount = 0;
  upd::FdGuard fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    UPD_LOG_ECHO("update", "Get patifition failed. BinFile:%s", pszBinFile);
    return -1;
  }
  if (lseek(fd.Get(), static_cast<off_t>(upd::kCountOffset), SEEK_SET) < 0) {
    UPD_LOG_ECHO("update", "lseek image file failed. BinFile:%s", pszBinFile);
    return -1;
  }
  return ReadTable(fd.Get(), pszBinFile, pstTable);
}

namespace {

constexpr mode_t kUnpackMode = 0600;  // read by the tool and the tools it starts as root

// Step 5 of the extraction: copies up to ulLength bytes from the package's
// current position to the target, stopping early at the package's end.
int CopyPayload(int fdIn, int fdOut, uint32_t ulLength, unsigned char* pucBuf) {
  uint32_t ulLeft = ulLength;
  while (ulLeft > 0) {
    const size_t ulWant = ulLeft < upd::kCopyChunk ? ulLeft : upd::kCopyChunk;
    ssize_t lRead = upd::ReadRetry(fdIn, pucBuf, ulWant);
    if (lRead < 0) {
      UPD_LOG_ECHO("update", "read bin file fail");
      return -1;
    }
    if (lRead == 0) break;  // the package ends before the entry does
    if (upd::WriteAll(fdOut, pucBuf, static_cast<size_t>(lRead)) != 0) {
      UPD_LOG_ECHO("update", "write new file fail");
      return -1;
    }
    ulLeft -= static_cast<uint32_t>(lRead);
  }
  return 0;
}

}  // namespace

int UPDATE_UnpackFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength, const char* pszUnpackFileName) {
  return upd::UnpackFileMode(pszBinFile, FileOffset, FileLength, pszUnpackFileName, kUnpackMode);
}

int upd::UnpackFileMode(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength, const char* pszUnpackFileName,
                        mode_t mode) {
  upd::AlignedBuffer pucBuf = upd::AllocPageAligned(upd::kCopyChunk);
  if (pucBuf == nullptr) {
    UPD_PRINT("update", "malloc head memery failed!");
    return -1;
  }
  upd::FdGuard fdIn(open(pszBinFile, O_RDONLY | O_CLOEXEC));
  if (!fdIn.Valid()) {
    UPD_LOG_ECHO("update", "Get Binfile: %s failed", pszBinFile);
    return -1;
  }
  // Positions are 32-bit signed: an offset beyond them cannot be reached.
  if (FileOffset > upd::kMaxPackagePos || lseek(fdIn.Get(), static_cast<off_t>(FileOffset), SEEK_SET) < 0) {
    UPD_LOG_ECHO("update", "lseek image file failed. BinFile:%s", pszBinFile);
    return -1;
  }
  // A program in use (the running tool as "/tmp/busybox") is never replaced:
  // a hand-over from it to the same name must fail, not start anew.
  upd::FdGuard fdOut(upd::IsRunningProgram(pszUnpackFileName) ? -1 : upd::CreateOwnFile(pszUnpackFileName, mode));
  if (!fdOut.Valid()) {
    UPD_LOG_ECHO("update", "open pszUnpackFileName file:%s. fail", pszUnpackFileName);
    return -1;
  }
  if (CopyPayload(fdIn.Get(), fdOut.Get(), FileLength, pucBuf.get()) != 0) return -1;
  if (fdOut.Close() != 0) {
    UPD_LOG_ECHO("update", "write new file fail");
    return -1;
  }
  return 0;
}
