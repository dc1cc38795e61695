// SPDX-License-Identifier: Apache-2.0
// HTTP(S) download of a package from a cloud URL into "/tmp/Program.bin" with
// libcurl's easy interface, resuming a stalled transfer from the bytes already
// received, and publishing its state in the statistics file
// (fetch/download_stat.h). Runs on the job's worker thread; libcurl calls both
// callbacks on that thread. Messages are module "update".
#pragma once

#include <cstddef>

#include "fetch/download_stat.h"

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
