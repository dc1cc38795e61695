// SPDX-License-Identifier: Apache-2.0
// Page-aligned byte buffers for the 256 KiB chunks of package reading,
// checksumming and extraction. read() from the page cache into a buffer that
// starts a few bytes past a page boundary (what malloc returns for large
// blocks) runs at a fraction of the speed of an aligned one, so every bulk
// buffer of the package code comes from here.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "platform/guards.h"

namespace upd {

using AlignedBuffer = std::unique_ptr<unsigned char[], FreeDeleter>;

// Allocates `size` bytes aligned to the page size, zero-filled when `bZero`.
// Returns an empty pointer when the memory cannot be had; the caller reports.
[[nodiscard]] inline AlignedBuffer AllocPageAligned(size_t size, bool bZero = false) {
  long lPage = sysconf(_SC_PAGESIZE);
  size_t align = lPage > 0 ? static_cast<size_t>(lPage) : 4096;
  void* p = nullptr;
  if (size == 0 || posix_memalign(&p, align, size) != 0) return AlignedBuffer();
  if (bZero) memset(p, 0, size);
  return AlignedBuffer(static_cast<unsigned char*>(p));
}

}  // namespace upd
