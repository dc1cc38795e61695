// SPDX-License-Identifier: Apache-2.0
// Runs one checksum variant once over N bytes: "driver VARIANT N", or only
// fills the N bytes with "none". Executed under qemu-user with every
// instruction traced, the difference between a variant and "none" is what the
// variant executes for the N bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package/crc.h"

extern "C" uint32_t CrcSlice16(const void* pBuf, size_t ulLen, uint32_t ulCrc);
extern "C" uint32_t CrcBoost(const void* pBuf, size_t ulLen, uint32_t ulCrc);

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const size_t n = strtoul(argv[2], nullptr, 10);
  auto* p = static_cast<unsigned char*>(malloc(n + 1));
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 131u + 7u);
  uint32_t ulCrc = 0xFFFFFFFFu;
  if (!strcmp(argv[1], "none"))
    ulCrc = 0;
  else if (!strcmp(argv[1], "byte"))
    ulCrc = upd::Crc32MpegByteWise(p, n, ulCrc);
  else if (!strcmp(argv[1], "boost"))
    ulCrc = CrcBoost(p, n, ulCrc);
  else if (!strcmp(argv[1], "slice8"))
    ulCrc = upd::Crc32MpegPortable(p, n, ulCrc);
  else if (!strcmp(argv[1], "slice16"))
    ulCrc = CrcSlice16(p, n, ulCrc);
  else
    return 2;
  printf("%08x\n", ulCrc);
  free(p);
  return 0;
}
