// SPDX-License-Identifier: Apache-2.0
// Resources released on every way out of the scope that took them: file
// descriptors, FILE streams (files and pipes) and malloc'd blocks; and the
// read/write calls that resume after a signal (EINTR), on which every loop
// over a descriptor is built. No messages: the callers report.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sys/types.h>
#include <unistd.h>

namespace upd {

// A file descriptor closed when the guard goes; -1 holds none.
class FdGuard {
 public:
  FdGuard() noexcept : m_fd(-1) {}
  explicit FdGuard(int fd) noexcept : m_fd(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { Reset(); }
  [[nodiscard]] int Get() const noexcept { return m_fd; }
  [[nodiscard]] bool Valid() const noexcept { return m_fd >= 0; }
  void Reset(int fd = -1) noexcept {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }
  // Gives the descriptor up without closing it (to a FILE* that now owns it).
  [[nodiscard]] int Release() noexcept {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes now and reports the result (a write error may surface only here).
  [[nodiscard]] int Close() noexcept {
    int iRet = m_fd >= 0 ? close(m_fd) : 0;
    m_fd = -1;
    return iRet;
  }

 private:
  int m_fd;
};

struct FileCloser {
  void operator()(FILE* p) const noexcept { fclose(p); }
};
struct PipeCloser {
  void operator()(FILE* p) const noexcept { pclose(p); }
};
struct FreeDeleter {
  void operator()(void* p) const noexcept { free(p); }
};

using FilePtr = std::unique_ptr<FILE, FileCloser>;  // from fopen
using PipePtr = std::unique_ptr<FILE, PipeCloser>;  // from popen
template <typename T>
using FreePtr = std::unique_ptr<T, FreeDeleter>;  // from malloc, calloc, getline

// One read(), repeated while it is interrupted: read()'s result.
[[nodiscard]] inline ssize_t ReadRetry(int fd, void* pBuf, size_t size) {
  ssize_t lRet;
  do {
    lRet = read(fd, pBuf, size);
  } while (lRet < 0 && errno == EINTR);
  return lRet;
}

// One pread(), repeated while it is interrupted: pread()'s result.
[[nodiscard]] inline ssize_t PreadRetry(int fd, void* pBuf, size_t size, off_t lOffset) {
  ssize_t lRet;
  do {
    lRet = pread(fd, pBuf, size, lOffset);
  } while (lRet < 0 && errno == EINTR);
  return lRet;
}

// One write(), repeated while it is interrupted: write()'s result.
[[nodiscard]] inline ssize_t WriteRetry(int fd, const void* pBuf, size_t size) {
  ssize_t lRet;
  do {
    lRet = write(fd, pBuf, size);
  } while (lRet < 0 && errno == EINTR);
  return lRet;
}

// Reads until `size` bytes or the end of the file: the count read, or the
// error (-1) when nothing was read.
[[nodiscard]] inline ssize_t ReadFull(int fd, void* pBuf, size_t size) {
  auto* pucBuf = static_cast<unsigned char*>(pBuf);
  size_t ulDone = 0;
  while (ulDone < size) {
    ssize_t lRet = ReadRetry(fd, pucBuf + ulDone, size - ulDone);
    if (lRet < 0) return ulDone > 0 ? static_cast<ssize_t>(ulDone) : lRet;
    if (lRet == 0) break;  // end of file
    ulDone += static_cast<size_t>(lRet);
  }
  return static_cast<ssize_t>(ulDone);
}

// Writes until every byte is written: the count (short when the file takes
// no more), or the error (-1) when nothing was written.
[[nodiscard]] inline ssize_t WriteFull(int fd, const void* pBuf, size_t size) {
  const auto* pucBuf = static_cast<const unsigned char*>(pBuf);
  size_t ulDone = 0;
  while (ulDone < size) {
    ssize_t lRet = WriteRetry(fd, pucBuf + ulDone, size - ulDone);
    if (lRet < 0) return ulDone > 0 ? static_cast<ssize_t>(ulDone) : lRet;
    if (lRet == 0) break;  // the device takes no more; the caller sees the short count
    ulDone += static_cast<size_t>(lRet);
  }
  return static_cast<ssize_t>(ulDone);
}

// Writes all `size` bytes: 0, or -1 when any of them could not be written.
[[nodiscard]] inline int WriteAll(int fd, const void* pBuf, size_t size) {
  return WriteFull(fd, pBuf, size) == static_cast<ssize_t>(size) ? 0 : -1;
}

}  // namespace upd
