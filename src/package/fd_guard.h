// A file descriptor that is closed on every way out of the scope that opened
// it, and the read/write loops the package code shares.
#pragma once

#include <cerrno>
#include <cstddef>

#include <sys/types.h>
#include <unistd.h>

namespace upd {

class FdGuard {
 public:
  explicit FdGuard(int fd = -1) noexcept : m_fd(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { Reset(); }
  [[nodiscard]] int Get() const noexcept { return m_fd; }
  [[nodiscard]] bool Valid() const noexcept { return m_fd >= 0; }
  void Reset(int fd = -1) noexcept {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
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

// read() that resumes after a signal; the result is read()'s.
[[nodiscard]] inline ssize_t ReadRetry(int fd, void* pBuf, size_t size) {
  ssize_t lRet;
  do {
    lRet = read(fd, pBuf, size);
  } while (lRet < 0 && errno == EINTR);
  return lRet;
}

// Writes all `size` bytes (short writes continue); 0, or -1 on failure.
[[nodiscard]] inline int WriteAll(int fd, const void* pBuf, size_t size) {
  const char* p = static_cast<const char*>(pBuf);
  while (size > 0) {
    ssize_t lRet = write(fd, p, size);
    if (lRet < 0 && errno == EINTR) continue;
    if (lRet <= 0) return -1;
    p += lRet;
    size -= static_cast<size_t>(lRet);
  }
  return 0;
}

}  // namespace upd
