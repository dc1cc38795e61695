// SPDX-License-Identifier: Apache-2.0
// HTTP(S) download of a package from a cloud URL into "/tmp/Program.bin" with
// libcurl's easy interface, resuming a stalled transfer from the bytes already
// received, and publishing its state in the statistics file
// (fetch/download_stat.h). Runs on the job's worker thread; libcurl calls both
// callbacks on that thread. Messages are module "update".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fetch/download_stat.h"
#include "package/pass_check.h"
#include "package/signature.h"
#include "platform/guards.h"

namespace upd {

// Where a download's body goes: the package file, or a stream's socket; and
// the one-pass checks that see every byte written.
struct HTTP_SINK_S {
  FilePtr pFile;
  int iStreamFd = -1;
  PackagePass* pPass = nullptr;
};

// The checks a download into a file computed on the bytes it wrote, and the
// file they hold for (the name, device and inode; the size is the pass's).
struct DOWNLOAD_PASS_S {
  std::string strPath;
  uint64_t ullDev = 0;
  uint64_t ullIno = 0;
  PackagePass stPass{kSignatureOn};
};

// The checks of the last download that ended with 0 into its file, once;
// nullptr when there was none (nothing downloaded, or it failed).
[[nodiscard]] std::unique_ptr<DOWNLOAD_PASS_S> TakeDownloadPass();

// The cloud download with the body sent to iStreamFd (a stream socket) and
// seen by pPass, with the statistics, resume rule, size test, messages and
// results of UPDATE_HttpLoadFile; no file is written. "/tmp/Program.bin" is
// not looked at.
[[nodiscard]] int HttpStream(const char* pszUrl, int iStreamFd, PackagePass* pPass);

// True when a package at pszLocalFile is taken as it stands instead of
// downloaded: a file of the tool's own with one name.
[[nodiscard]] bool HttpKeepsPackage(const char* pszLocalFile);

// The download's requests into a prepared sink: the results of
// UPDATE_HttpDownload.
[[nodiscard]] int HttpTransfer(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv, HTTP_SINK_S* pstSink);

}  // namespace upd

// 0 when "/tmp/Program.bin" holds the package (downloaded now or already
// present: then nothing is requested and the statistics file is untouched),
// -1 when the download cannot be set up, 2 for a file too small to be a
// package, 4 for a failed transfer. Logs its own failures. Also hooks the
// download into the job's progress publication.
[[nodiscard]] int UPDATE_HttpLoadFile(const char* pszUrl);
// The same for an explicit local file, record and statistics places.
[[nodiscard]] int UPDATE_HttpLoadFileWith(const char* pszUrl, const char* pszLocalFile, DOWNLOAD_STAT_S* pstStat,
                                          const DOWNLOAD_ENV_S* pstEnv);

// Downloads szUrl of the record into its szLocalFile; same results as
// UPDATE_HttpLoadFile. After a failed transfer both the local file and the
// statistics file are removed; a too small download is kept.
[[nodiscard]] int UPDATE_HttpDownload(DOWNLOAD_STAT_S* pstStat);
[[nodiscard]] int UPDATE_HttpDownloadWith(DOWNLOAD_STAT_S* pstStat, const DOWNLOAD_ENV_S* pstEnv);

// libcurl's write callback: writes the chunk to the (unbuffered) stream,
// flushes it, pauses 1 ms. Returns the items written; a short count makes
// libcurl end the request with a write error.
size_t UPDATE_HttpWriteData(void* pvData, size_t ulSize, size_t ulCount, void* pvStream) noexcept;

// libcurl's progress callback: stores the counts and the rate in the record
// under the job lock, then writes a statistics record. Always 0, so it never
// ends a transfer; the user data and upload figures are not used.
int UPDATE_HttpProgress(void* pvUser, double dDlTotal, double dDlNow, double dUlTotal, double dUlNow) noexcept;
