// SPDX-License-Identifier: Apache-2.0
// src/package/ owns the package: head, table, extraction, checksums, signature block, versions.
// It may use platform only; job and every layer above use it.
//
// The update package "Program.bin": the byte layout of its 4096-byte head
// area and 144-byte sub-image entries, the table of sub-image kinds behind the
// image mask, the reader of the sub-image table and the extraction of one
// payload into a file of its own.
//
// All integers in a package are 32-bit little-endian; they are decoded and
// encoded byte by byte so the code gives the same answer on any host. The
// package is addressed with 32-bit signed positions: offsets and lengths stay
// below 2 GiB. Messages go to the log as module "update".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/aligned_buffer.h"
#include "package/image_kind.h"
#include "platform/guards.h"

namespace upd {

inline constexpr size_t kHeadInfoSize = 256;     // head text, at most 255 characters
inline constexpr size_t kCompatListSize = 1792;  // compatible board list
inline constexpr size_t kCountOffset = 2048;     // ulSubImageCount
inline constexpr size_t kTableOffset = 2052;     // first PACKAGE_FILE_S
inline constexpr size_t kFileEntrySize = 144;
inline constexpr size_t kHeadAreaSize = 4096;  // payloads and the package checksum start here
inline constexpr size_t kMaxHeadEntries = 14;  // entries that fit in the head area (ends at 4068)
inline constexpr size_t kFileNameSize = 128;
inline constexpr size_t kCopyChunk = size_t{256} * 1024;  // extraction and checksum chunk
inline constexpr uint32_t kMaxPackagePos = 0x7fffffffu;   // largest 32-bit signed file position

}  // namespace upd

// One sub-image entry, 144 bytes in the file. In memory the integers hold
// host values (decoded from little-endian).
struct PACKAGE_FILE_S {
  char FileName[upd::kFileNameSize];  // for log lines only
  uint32_t FileLength;                // 0: no sub-image at this position
  uint32_t FileOffset;                // payload offset in the package
  uint32_t FlashOffset;               // offset on a whole-chip flash
  uint32_t Reserved;                  // zero, never read
};
static_assert(sizeof(PACKAGE_FILE_S) == upd::kFileEntrySize);

// The head area, 4096 bytes. Only the first 14 entries fit in it; a package
// whose count is larger keeps the rest of its table after offset 4096, which
// UPDATE_GetFileStruct reads like any other entry.
struct PACKAGE_HEAD_S {
  char szHeadInfo[upd::kHeadInfoSize];
  char szCompatList[upd::kCompatListSize];
  uint32_t ulSubImageCount;
  PACKAGE_FILE_S astFile[upd::kMaxHeadEntries];
  unsigned char aucRest[upd::kHeadAreaSize - upd::kTableOffset - upd::kMaxHeadEntries * upd::kFileEntrySize];
};
static_assert(sizeof(PACKAGE_HEAD_S) == upd::kHeadAreaSize);
static_assert(offsetof(PACKAGE_HEAD_S, szCompatList) == upd::kHeadInfoSize);
static_assert(offsetof(PACKAGE_HEAD_S, ulSubImageCount) == upd::kCountOffset);
static_assert(offsetof(PACKAGE_HEAD_S, astFile) == upd::kTableOffset);

// The sub-image table as read from a package: one zero-initialised block of
// ulSubImageCount entries. The holder owns the block.
struct PACKAGE_TABLE_S {
  upd::FreePtr<PACKAGE_FILE_S[]> pstFileStruct;
  uint32_t ulSubImageCount = 0;
};

namespace upd {

// Decodes / encodes one 144-byte entry between file bytes and the record.
void DecodeFileEntry(const unsigned char* pucBytes, PACKAGE_FILE_S* pstEntry);
void EncodeFileEntry(const PACKAGE_FILE_S& stEntry, unsigned char* pucBytes);

// Decodes / encodes the whole 4096-byte head area (count and the 14 entries
// that fit in it; the texts are copied as they are, NUL or not).
void DecodeHead(const unsigned char* pucBytes, PACKAGE_HEAD_S* pstHead);
void EncodeHead(const PACKAGE_HEAD_S& stHead, unsigned char* pucBytes);

// The entry at table position `ulPos`. A position at or beyond the count (or
// an empty table) reads as an absent entry: all zero, FileLength 0. Every
// caller that looks up a position goes through here.
[[nodiscard]] const PACKAGE_FILE_S& GetSubImage(const PACKAGE_TABLE_S& stTable, uint32_t ulPos);

// True when the position carries a sub-image (FileLength not 0).
[[nodiscard]] bool HasSubImage(const PACKAGE_TABLE_S& stTable, uint32_t ulPos);

// True when the entry lies within the signed part of a signed package
// (ullSignedSize 0: unsigned, nothing to hold it to); the bytes after that
// part are covered by no signature. Otherwise false after logging and
// echoing "sub image at position %u runs past the signed part of %s, nothing
// written.".
[[nodiscard]] bool EntryWithinSigned(const PACKAGE_FILE_S& stEntry, uint64_t ullSignedSize, uint32_t ulPos,
                                     const char* pszBinFile);

}  // namespace upd

// Reads the sub-image table of the package `pszBinFile` in one read. Returns 0
// with the table stored in `pstTable`, or -1 (table left empty) after logging
// the reason; a count of 0 is refused. Entries the file does not hold stay zero.
[[nodiscard]] int UPDATE_GetFileStruct(const char* pszBinFile, PACKAGE_TABLE_S* pstTable);

// Copies FileLength bytes from FileOffset of the package into
// `pszUnpackFileName`, a new file of the tool's own (mode 0600, created
// exclusively after removing whatever stood at the name; a file a running
// program executes is not replaced: that is a failure), in chunks of at most
// 256 KiB. A package that ends early gives a shorter file and success.
// Returns 0, or -1 after logging the reason; a failed copy leaves the partly
// written target in place for the caller to handle.
[[nodiscard]] int UPDATE_UnpackFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                                    const char* pszUnpackFileName);

namespace upd {
// The same with the new file's mode (0700 for a program that is started).
[[nodiscard]] int UnpackFileMode(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                                 const char* pszUnpackFileName, mode_t mode);
}  // namespace upd
