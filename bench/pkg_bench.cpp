// Package checksum and extraction speed, measured in one run against the
// baselines on the same data: a plain read of the package in the same 256 KiB
// chunks (the limit), a byte-at-a-time table CRC-32/MPEG-2 and Boost.CRC; and
// the extraction of a whole payload against dd with the same block size.
// Peak memory of the checksum and the extraction is measured in child
// processes for two package sizes, to show that it does not grow with the
// package.
//
// Usage: pkg_bench [--size MIB] [--dir DIR] [--reps N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "package/aligned_buffer.h"
#include "package/crc.h"
#include "package/package.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct BENCH_ARGS_S {
  size_t ulMiB = 256;
  std::string strDir;
  int iReps = 5;
};

// A package of a 4096-byte head and `ulPayload` bytes of pseudo-random data.
bool MakePackage(const std::string& strPath, size_t ulPayload) {
  FILE* pFile = fopen(strPath.c_str(), "wb");
  if (pFile == nullptr) return false;
  std::vector<uint64_t> vChunk(1 << 17);  // 1 MiB
  uint64_t ullState = 0x9E3779B97F4A7C15ull;
  std::vector<unsigned char> vHead(upd::kHeadAreaSize, 0);
  bool bOk = fwrite(vHead.data(), 1, vHead.size(), pFile) == vHead.size();
  for (size_t ulDone = 0; bOk && ulDone < ulPayload;) {
    for (auto& w : vChunk) {
      ullState ^= ullState << 13, ullState ^= ullState >> 7, ullState ^= ullState << 17;
      w = ullState;
    }
    size_t n = std::min(ulPayload - ulDone, vChunk.size() * sizeof(uint64_t));
    bOk = fwrite(vChunk.data(), 1, n, pFile) == n;
    ulDone += n;
  }
  return fclose(pFile) == 0 && bOk;
}

// Reads the package from offset 4096 to its end in 256 KiB chunks into
// `pucBuf`, handing each chunk to `fnChunk`. Returns seconds.
double ReadPass(const std::string& strPath, unsigned char* pucBuf,
                const std::function<void(const unsigned char*, size_t)>& fnChunk) {
  int fd = open(strPath.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  auto tStart = Clock::now();
  lseek(fd, static_cast<off_t>(upd::kHeadAreaSize), SEEK_SET);
  ssize_t lRead;
  while ((lRead = read(fd, pucBuf, upd::kCopyChunk)) > 0) fnChunk(pucBuf, static_cast<size_t>(lRead));
  double dSec = std::chrono::duration<double>(Clock::now() - tStart).count();
  close(fd);
  return dSec;
}

double Best(int iReps, const std::function<double()>& fn) {
  double dBest = 1e30;
  for (int i = 0; i < iReps; ++i) dBest = std::min(dBest, fn());
  return dBest;
}

int RunDd(const std::string& strIn, const std::string& strOut, size_t ulLen) {
  std::vector<std::string> vArgs = {"dd", "if=" + strIn, "of=" + strOut, "bs=256K", "iflag=skip_bytes,count_bytes",
                                    "skip=4096", "count=" + std::to_string(ulLen), "status=none"};
  std::vector<char*> vArgv;
  for (auto& s : vArgs) vArgv.push_back(s.data());
  vArgv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, vArgv.data(), environ) != 0) return -1;
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

int CountCrcOf(const std::string& strPath, uint32_t* pulCrc) {
  int fd = open(strPath.c_str(), O_RDONLY);
  int iRet = UPDATE_CountFileCrc(fd, pulCrc);
  close(fd);
  return iRet;
}

// Child mode: "--child crc PKG" or "--child unpack PKG OUT LEN", run in a
// fresh process so its peak memory is its own.
int RunChild(int argc, char** argv) {
  uint32_t ulCrc = 0;
  if (argc == 4 && strcmp(argv[2], "crc") == 0) return CountCrcOf(argv[3], &ulCrc) == 0 ? 0 : 1;
  if (argc == 6 && strcmp(argv[2], "unpack") == 0) {
    return UPDATE_UnpackFile(argv[3], 4096, static_cast<uint32_t>(strtoul(argv[5], nullptr, 10)), argv[4]) == 0 ? 0
                                                                                                               : 1;
  }
  return 2;
}

// Peak resident memory (KiB) of this program started in child mode.
long ChildPeakKiB(std::vector<std::string> vArgs) {
  vArgs.insert(vArgs.begin(), {"pkg_bench", "--child"});
  std::vector<char*> vArgv;
  for (auto& s : vArgs) vArgv.push_back(s.data());
  vArgv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, vArgv.data(), environ) != 0) return -1;
  int iStatus = 0;
  struct rusage stUsage {};
  if (wait4(pid, &iStatus, 0, &stUsage) != pid || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) return -1;
  return stUsage.ru_maxrss;
}

bool ParseArgs(int argc, char** argv, BENCH_ARGS_S* pst) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--size") == 0) {
      pst->ulMiB = strtoul(argv[i + 1], nullptr, 10);
    } else if (strcmp(argv[i], "--dir") == 0) {
      pst->strDir = argv[i + 1];
    } else if (strcmp(argv[i], "--reps") == 0) {
      pst->iReps = atoi(argv[i + 1]);
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && pst->ulMiB >= 1 && pst->iReps >= 1;
}

void Row(const char* pszName, double dSec, size_t ulBytes, const char* pszNote = "") {
  printf("  %-44s %8.3f s %9.2f GB/s%s\n", pszName, dSec, static_cast<double>(ulBytes) / dSec / 1e9, pszNote);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
  BENCH_ARGS_S stArgs;
  if (!ParseArgs(argc, argv, &stArgs)) {
    fprintf(stderr, "usage: pkg_bench [--size MIB] [--dir DIR] [--reps N]\n");
    return 2;
  }
  std::string strBase = stArgs.strDir.empty() ? std::filesystem::temp_directory_path().string() : stArgs.strDir;
  std::string strTemplate = strBase + "/pkgbench.XXXXXX";
  if (mkdtemp(strTemplate.data()) == nullptr) return perror("mkdtemp"), 1;
  const std::string strDir = strTemplate;
  const std::string strPkg = strDir + "/Program.bin";
  const std::string strSmall = strDir + "/Small.bin";
  const size_t ulPayload = stArgs.ulMiB << 20;
  if (!MakePackage(strPkg, ulPayload) || !MakePackage(strSmall, 8u << 20)) {
    fprintf(stderr, "cannot write the test packages in %s\n", strDir.c_str());
    std::filesystem::remove_all(strDir);
    return 1;
  }
  upd::AlignedBuffer pucBuf = upd::AllocPageAligned(upd::kCopyChunk + 64, true);
  std::vector<unsigned char> vMalloc(upd::kCopyChunk);  // what malloc gives: 16 bytes past a page
  const int R = stArgs.iReps;
  auto nop = [](const unsigned char*, size_t) {};
  (void)ReadPass(strPkg, pucBuf.get(), nop);  // into the page cache

  uint32_t ulCount = 0, ulPortable = 0xFFFFFFFFu, ulByte = 0xFFFFFFFFu;
  boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> stBoost;
  const double dRead = Best(R, [&] { return ReadPass(strPkg, pucBuf.get(), nop); });
  const double dReadMalloc = Best(R, [&] { return ReadPass(strPkg, vMalloc.data(), nop); });
  const double dCount = Best(R, [&] {
    auto t = Clock::now();
    if (CountCrcOf(strPkg, &ulCount) != 0) return 1e30;
    return std::chrono::duration<double>(Clock::now() - t).count();
  });
  const double dPortable = Best(R, [&] {
    ulPortable = 0xFFFFFFFFu;
    return ReadPass(strPkg, pucBuf.get(),
                    [&](const unsigned char* p, size_t n) { ulPortable = upd::Crc32MpegPortable(p, n, ulPortable); });
  });
  const double dByte = Best(R, [&] {
    ulByte = 0xFFFFFFFFu;
    return ReadPass(strPkg, pucBuf.get(),
                    [&](const unsigned char* p, size_t n) { ulByte = upd::Crc32MpegByteWise(p, n, ulByte); });
  });
  const double dBoost = Best(R, [&] {
    stBoost.reset();
    return ReadPass(strPkg, pucBuf.get(), [&](const unsigned char* p, size_t n) { stBoost.process_bytes(p, n); });
  });
  const bool bSame = ulCount == ulPortable && ulCount == ulByte && ulCount == stBoost.checksum();

  const std::string strOutA = strDir + "/unpacked.bin", strOutB = strDir + "/dd.bin";
  double dUnpack = 1e30, dDd = 1e30;
  for (int i = 0; i < R; ++i) {
    unlink(strOutA.c_str());
    unlink(strOutB.c_str());
    // Alternate which one runs first, so neither always meets the other's
    // freshly dirtied page cache.
    int iA = 0, iB = 0;
    auto fnUnpack = [&] {
      auto t = Clock::now();
      iA = UPDATE_UnpackFile(strPkg.c_str(), upd::kHeadAreaSize, static_cast<uint32_t>(ulPayload), strOutA.c_str());
      dUnpack = std::min(dUnpack, std::chrono::duration<double>(Clock::now() - t).count());
    };
    auto fnDd = [&] {
      auto t = Clock::now();
      iB = RunDd(strPkg, strOutB, ulPayload);
      dDd = std::min(dDd, std::chrono::duration<double>(Clock::now() - t).count());
    };
    if (i % 2 == 0) fnUnpack(), fnDd();
    else fnDd(), fnUnpack();
    if (iA != 0 || iB != 0) {
      dUnpack = dDd = -1;
      break;
    }
  }
  struct stat stA {}, stB {};
  const bool bSameSize = stat(strOutA.c_str(), &stA) == 0 && stat(strOutB.c_str(), &stB) == 0 &&
                         stA.st_size == static_cast<off_t>(ulPayload) && stA.st_size == stB.st_size;

  const long lPeakSmall = ChildPeakKiB({"crc", strSmall});
  const long lPeakLarge = ChildPeakKiB({"crc", strPkg});
  const long lPeakUnpackSmall = ChildPeakKiB({"unpack", strSmall, strDir + "/u1", std::to_string(8u << 20)});
  const long lPeakUnpackLarge = ChildPeakKiB({"unpack", strPkg, strDir + "/u2", std::to_string(ulPayload)});
  std::filesystem::remove_all(strDir);

  printf("package checksum and extraction, %zu MiB payload, 256 KiB chunks, best of %d (page cache warm)\n",
         stArgs.ulMiB, R);
  printf("checksum path on this CPU: %s\n", upd::Crc32MpegHasClmulWide() ? "carry-less multiplication, 512-bit"
                                            : upd::Crc32MpegHasClmul()   ? "carry-less multiplication, 128-bit"
                                                                         : "portable slicing-by-16");
  Row("plain read, page-aligned buffer (limit)", dRead, ulPayload);
  Row("plain read, malloc buffer", dReadMalloc, ulPayload);
  Row("UPDATE_CountFileCrc (package checksum)", dCount, ulPayload);
  Row("read + portable slicing-by-16", dPortable, ulPayload);
  Row("read + byte-at-a-time table", dByte, ulPayload);
  Row("read + Boost.CRC crc_optimal", dBoost, ulPayload);
  printf("  checksums agree: %s (0x%08x)\n", bSame ? "yes" : "NO", ulCount);
  printf("ratios:\n");
  printf("  package checksum / Boost.CRC      %6.2f x  (goal >= 5)\n", dBoost / dCount);
  printf("  portable / Boost.CRC              %6.2f x  (goal >= 5)\n", dBoost / dPortable);
  printf("  byte-wise table / Boost.CRC       %6.2f x\n", dBoost / dByte);
  printf("  package checksum / plain read     %6.2f    (goal >= 0.5 with carry-less multiplication)\n",
         dRead / dCount);
  printf("extraction of the %zu MiB payload:\n", stArgs.ulMiB);
  Row("UPDATE_UnpackFile", dUnpack, ulPayload);
  Row("dd bs=256K", dDd, ulPayload);
  printf("  dd time / UPDATE_UnpackFile time  %6.2f    (goal >= 1.0), outputs %s\n", dDd / dUnpack,
         bSameSize ? "complete" : "INCOMPLETE");
  printf("peak resident memory (child processes):\n");
  printf("  package checksum   8 MiB: %6ld KiB   %zu MiB: %6ld KiB\n", lPeakSmall, stArgs.ulMiB, lPeakLarge);
  printf("  extraction         8 MiB: %6ld KiB   %zu MiB: %6ld KiB\n", lPeakUnpackSmall, stArgs.ulMiB,
         lPeakUnpackLarge);
  return bSame && bSameSize ? 0 : 1;
}
