// SPDX-License-Identifier: Apache-2.0
// Fixed-size text fields and little-endian integers: the one way every module
// copies a value into a record field and reads an integer from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace upd {

// Copies `src` into a field of `size` bytes, cut to size - 1 characters; the
// rest of the field is zero-filled, so the last byte is always NUL.
inline void CopyField(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
  memcpy(dst, src, n);
  memset(dst + n, 0, size - n);
}

template <size_t N>
inline void CopyField(char (&dst)[N], const char* src) {
  CopyField(dst, N, src);
}

// Appends `src` to the NUL-terminated text in a buffer of `size` bytes, cut so
// that the text stays within size - 1 characters.
inline void AppendField(char* dst, size_t size, const char* src) {
  size_t used = strnlen(dst, size);
  if (used + 1 >= size) return;
  size_t n = strnlen(src, size - 1 - used);
  memcpy(dst + used, src, n);
  dst[used + n] = '\0';
}

inline uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void WriteLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace upd
