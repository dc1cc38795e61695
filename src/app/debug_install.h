// SPDX-License-Identifier: Apache-2.0
// The debug single-image installation: one raw image file, fetched by TFTP or
// FTP or taken from a directory, written straight into the partition of its
// kind. No package is read and nothing is checked against the installed
// system. Runs on the main thread in place of the worker; messages are module
// "update".
//
// Exports the kind lookup (the kinds' rows say which file goes into which
// profile slot and in which order the mask is tested), the name and command
// builders, and the installation itself, whose device side (progress, service
// stop, partition writer, client locations) is one record so the flow can run
// against stand-ins off the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fetch/transfer.h"
#include "flash/profile.h"

struct UPDATE_PARA_S;

namespace upd {

inline constexpr size_t kDebugNameSize = 512;  // source name and image file buffers

// The first kind in the debug order (upd::kDebugOrder) whose bit the mask
// has, or nullptr. Its pszDebugFile is the name on the server, in the
// directory and under /tmp; its iSlot the partition's profile slot.
[[nodiscard]] const IMAGE_KIND_S* FindDebugKind(uint32_t ulMask);

// What the installation reads from the update request.
struct DEBUG_REQUEST_S {
  uint32_t ulMask;          // UpdateType
  uint16_t usTransType;     // TransType
  const char* pszRemote;    // server address
  const char* pszUser;      // FTP user name
  const char* pszPassword;  // FTP password
  const char* pszDir;       // the directory when PathFlag is set, else nullptr
};

// The request's fields as the installation reads them (pointers into it).
[[nodiscard]] DEBUG_REQUEST_S DebugRequestOf(const UPDATE_PARA_S* pstPara);

// True for the transfer types whose client fetches the image (bDebug: TFTP 0
// and 4, FTP 1).
[[nodiscard]] bool DebugFetches(uint16_t usTransType);

// The names of one installation, each cut to its 512-byte buffer.
struct DEBUG_NAMES_S {
  char szSource[kDebugNameSize];  // "<dir>/<file>" with a directory, else "<file>"
  char szImage[kDebugNameSize];   // the file written to flash
};

// Derives both names. The image file is "<pszTmpDir>/<file>" after a fetch
// and when no directory was given; otherwise the source name.
void BuildDebugNames(uint16_t usTransType, const char* pszDir, const char* pszFileName, const char* pszTmpDir,
                     DEBUG_NAMES_S* pstNames);

// Builds the client command of the transfer type into *pstCmd, with
// pszClient in place of the transfer's own program when given: true, or
// false (nothing built) for a type that fetches nothing.
[[nodiscard]] bool BuildDebugFetchCmd(const DEBUG_REQUEST_S& stReq, const DEBUG_NAMES_S& stNames, const char* pszClient,
                                      TRANSFER_CMD_S* pstCmd);

// Runs the fetch up to kTransferAttempts times, pausing ulPauseMs after every failed
// attempt; the client keeps its own error output. Logs "loadinging....", the
// masked command, then "loading done!" or (logged and echoed) "load image file
// failed! please try again!". Before every attempt pszLocal, the file the
// client writes, is made a new file of the tool's own (as for the package).
// 0, or -1 after the last failure.
[[nodiscard]] int RunDebugFetch(const TRANSFER_CMD_S& stCmd, const char* pszLocal, uint32_t ulPauseMs);

// The device side of the installation.
struct DEBUG_ENV_S {
  const char* pszTmpDir;  // where fetched images land ("/tmp")
  const char* pszClient;  // run in place of every transfer's own client; nullptr: theirs
  uint32_t ulPauseMs;     // after a failed fetch attempt
  void (*pfnSetProgress)(uint32_t ulValue);
  bool (*pfnServicesStopped)();
  void (*pfnStopServices)();
  int (*pfnWriteRaw)(const char* pszDevice, const char* pszImageFile, uint32_t ulFlashType, uint32_t ulFileOffset,
                     uint32_t ulLength, uint32_t ulFlashOffset);
};

// "/tmp", the transfers' own clients, kTransferPauseMs, and the job's and
// writer's own functions.
[[nodiscard]] const DEBUG_ENV_S& DeviceDebugEnv();

// The installation for a given profile and device side; the results of
// UPDATE_LoadSingleImage.
[[nodiscard]] int LoadSingleImageWith(const DEBUG_REQUEST_S& stReq, const DEVICE_PROFILE_S& stProfile,
                                      const DEBUG_ENV_S& stEnv);

}  // namespace upd

// Installs the first installable kind of the request's mask from its raw image
// file. 0 when written; -1 when the mask names no installable kind, every
// fetch attempt failed, or the image file cannot be examined (nothing is erased
// then); otherwise the partition writer's non-zero result. Logs its failures;
// the caller logs "load or update failed!".
[[nodiscard]] int UPDATE_LoadSingleImage(const UPDATE_PARA_S* pstPara);

// The size of the file in bytes, or -1 when it cannot be examined. No message.
[[nodiscard]] int64_t UPDATE_GetFileSize(const char* pszPath);
