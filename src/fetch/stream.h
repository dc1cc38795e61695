// SPDX-License-Identifier: Apache-2.0
// A package fetched as a byte stream instead of a file: a producer thread
// runs the transfer (the cloud download with its body sent on, or the TFTP or
// FTP client writing to its standard output) and hands the bytes, in order,
// to one end of a socket pair; the job reads them from the other end. A
// client attempt that fails is retried as the transfer front end retries it,
// and the bytes the job already has are skipped: the stream goes on at the
// count received. Nothing is written to /tmp. Messages are module "update".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "fetch/transfer.h"
#include "platform/guards.h"

namespace upd {

// True when a package of this transfer type can be streamed.
[[nodiscard]] bool CanStreamTransfer(uint16_t usTransType);

class PackageStream {
 public:
  PackageStream() = default;
  ~PackageStream();
  PackageStream(const PackageStream&) = delete;
  PackageStream& operator=(const PackageStream&) = delete;

  // Starts the transfer of the package (the strings must outlive the
  // stream): 0, or -1 after a message, nothing started.
  [[nodiscard]] int Start(uint16_t usTransType, const TRANSFER_ARGS_S& stArgs, const char* pszCloudUrl);
  // The next bytes: their count, 0 at the stream's end, -1 on an error.
  [[nodiscard]] ssize_t Read(void* pvBuf, size_t ulLen);
  // Reads exactly ulLen bytes unless the stream ends: the count read, -1.
  [[nodiscard]] ssize_t ReadFull(void* pvBuf, size_t ulLen);
  // Ends the stream (a producer still sending gets an error), waits for the
  // transfer and returns its result: 0, or the front end's failure code
  // after its messages ("download version failed.", "Get remote bin file
  // failed." for a cloud download; "load bin file failed! please try
  // again!" after the client's attempts). A transfer stopped because the job
  // ended first logs "the package transfer is stopped." instead.
  [[nodiscard]] int Finish();
  // True once a read has met the stream's end or an error: what stopped the
  // reader was the transfer, not the job.
  [[nodiscard]] bool Ended() const { return m_bAtEnd; }

 private:
  void RunClient(TRANSFER_CMD_S stCmd);
  void RunCloud(const char* pszUrl);

  FdGuard m_stRead;
  FdGuard m_stWrite;
  std::thread m_thProducer;
  int m_iResult = -1;
  bool m_bFinished = false;
  std::atomic<bool> m_bAtEnd{false};      // the reader saw the stream's end
  std::atomic<bool> m_bAbandoned{false};  // the reader stopped before it
};

}  // namespace upd
