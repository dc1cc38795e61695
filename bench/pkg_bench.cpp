// SPDX-License-Identifier: Apache-2.0
// Package checksum and extraction speed, measured in one run against the
// baselines on the same data: a plain read of the package in the same 256 KiB
// chunks (the limit), a byte-at-a-time table CRC-32/MPEG-2 and Boost.CRC; and
// the extraction of a whole payload against an in-process read/write loop in
// the same chunks and an in-process copy_file_range loop. Every figure is the
// median of the runs, with their minimum and maximum.
// Peak memory of the checksum and the extraction is measured in child
// processes for two package sizes, to show that it does not grow with the
// package.
//
// Usage: pkg_bench [--size MIB] [--dir DIR] [--reps N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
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
#include "package/crc_tables.h"
#include "package/package.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults hold for options that are not given; an empty strDir makes main use the system's
// temporary directory.
struct BENCH_ARGS_S {
  size_t ulMiB = 256;
  std::string strDir;
  int iReps = 5;
};

// A package of a 4096-byte head and `ulPayload` bytes of pseudo-random data.
bool MakePackage(const std::string& strPath, size_t ulPayload) {
  // The head is written as zeros and the payload comes from a fixed seed, so packages of different
  // sizes share the same leading bytes and repeated runs work on the same data.
  FILE* pFile = fopen(strPath.c_str(), "wb");
  if (pFile == nullptr) return false;
  std::vector<uint64_t> vChunk(1 << 17);  // 1 MiB
  // The xorshift generator needs a nonzero start: from zero each shift and xor would give zero
  // again, and the payload would be constant.
  uint64_t ullState = 0x9E3779B97F4A7C15ull;
  std::vector<unsigned char> vHead(upd::kHeadAreaSize, 0);
  bool bOk = fwrite(vHead.data(), 1, vHead.size(), pFile) == vHead.size();
  for (size_t ulDone = 0; bOk && ulDone < ulPayload;) {
    for (auto& w : vChunk) {
      ullState ^= ullState << 13, ullState ^= ullState >> 7, ullState ^= ullState << 17;
      w = ullState;
    }
    // The last write is cut to what is left, so the file holds exactly ulPayload bytes after the
    // head. An 8 MiB payload takes eight full 1 MiB writes.
    size_t n = std::min(ulPayload - ulDone, vChunk.size() * sizeof(uint64_t));
    bOk = fwrite(vChunk.data(), 1, n, pFile) == n;
    ulDone += n;
  }
  // fclose comes first in the condition so the file is closed even after a failed write; its own
  // result counts because buffered data may only reach the file here.
  return fclose(pFile) == 0 && bOk;
}

// Reads the package from offset 4096 to its end in 256 KiB chunks into
// `pucBuf`, handing each chunk to `fnChunk`. Returns seconds.
double ReadPass(const std::string& strPath, unsigned char* pucBuf,
                const std::function<void(const unsigned char*, size_t)>& fnChunk) {
  int fd = open(strPath.c_str(), O_RDONLY);
  // A negative time marks a failed run, which Summarize turns into a void result for the whole
  // series.
  if (fd < 0) return -1;
  // The clock starts after the open, so the figure covers the seek, the reads and the work of
  // fnChunk.
  auto tStart = Clock::now();
  lseek(fd, static_cast<off_t>(upd::kHeadAreaSize), SEEK_SET);
  ssize_t lRead;
  while ((lRead = read(fd, pucBuf, upd::kCopyChunk)) > 0) fnChunk(pucBuf, static_cast<size_t>(lRead));
  double dSec = std::chrono::duration<double>(Clock::now() - tStart).count();
  close(fd);
  return dSec;
}

// Median, minimum and maximum of the runs, in seconds.
struct STATS_S {
  // The value -1 stands for no valid result.
  double dMed = -1, dMin = -1, dMax = -1;
};

// Takes the list by value because it sorts it; the caller's order of runs stays as it was.
STATS_S Summarize(std::vector<double> v) {
  STATS_S st;
  // One negative time voids the series, so a failed run cannot pass as the fastest one. The empty
  // test must come first, since min_element of an empty list gives an end iterator that may not be
  // dereferenced.
  if (v.empty() || *std::min_element(v.begin(), v.end()) < 0) return st;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An odd count takes the middle value, an even count the mean of the two middle ones: 1, 2, 3
  // gives v[1] = 2, and 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
  st.dMed = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  st.dMin = v.front();
  st.dMax = v.back();
  return st;
}

// Calls fn iReps times back to back and leaves the timing to fn, which returns seconds or a
// negative value for a failure. ParseArgs has made sure that iReps is at least 1.
STATS_S Measure(int iReps, const std::function<double()>& fn) {
  std::vector<double> v;
  v.reserve(static_cast<size_t>(iReps));
  for (int i = 0; i < iReps; ++i) v.push_back(fn());
  return Summarize(v);
}

// The baselines of the extraction, in this process like UPDATE_UnpackFile:
// 0, or -1 on an I/O error.
int CopyReadWrite(const std::string& strIn, const std::string& strOut, size_t ulLen, unsigned char* pucBuf) {
  // pucBuf must hold at least upd::kCopyChunk bytes, the largest read asked for below.
  int fdIn = open(strIn.c_str(), O_RDONLY);
  int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int iRet = fdIn >= 0 && fdOut >= 0 && lseek(fdIn, upd::kHeadAreaSize, SEEK_SET) >= 0 ? 0 : -1;
  for (size_t ulDone = 0; iRet == 0 && ulDone < ulLen;) {
    ssize_t n = read(fdIn, pucBuf, std::min(ulLen - ulDone, static_cast<size_t>(upd::kCopyChunk)));
    // A read of 0 is an error too: the input ended before ulLen bytes were copied. A short write
    // is not continued but counts as a failure.
    if (n <= 0 || write(fdOut, pucBuf, static_cast<size_t>(n)) != n) iRet = -1;
    // n may be -1 here; cast to size_t it would become a huge count, so only positive values are
    // added.
    ulDone += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (fdIn >= 0) close(fdIn);
  // Closing the output can still report a write error, so its result decides as well.
  if (fdOut >= 0 && close(fdOut) != 0) iRet = -1;
  return iRet;
}

// Copies in the kernel without a user buffer. The call may copy less than asked, so it is repeated
// for the remainder until ulLen bytes are done.
int CopyFileRange(const std::string& strIn, const std::string& strOut, size_t ulLen) {
  int fdIn = open(strIn.c_str(), O_RDONLY);
  int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int iRet = fdIn >= 0 && fdOut >= 0 ? 0 : -1;
  loff_t llIn = upd::kHeadAreaSize;  // 64-bit on the 32-bit recorder too
  for (size_t ulDone = 0; iRet == 0 && ulDone < ulLen;) {
    // The input offset is passed by pointer and advanced by the call, so no lseek is needed; the
    // null output offset makes the call use and advance fdOut's own position.
    ssize_t n = copy_file_range(fdIn, &llIn, fdOut, nullptr, ulLen - ulDone, 0);
    if (n <= 0) iRet = -1;
    ulDone += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (fdIn >= 0) close(fdIn);
  if (fdOut >= 0 && close(fdOut) != 0) iRet = -1;
  return iRet;
}

// Opens the file anew for each call, so main's time around this function includes the open and the
// close, unlike ReadPass.
int CountCrcOf(const std::string& strPath, uint32_t* pulCrc) {
  int fd = open(strPath.c_str(), O_RDONLY);
  int iRet = UPDATE_CountFileCrc(fd, pulCrc);
  close(fd);
  return iRet;
}

// Child mode: "--child crc PKG" or "--child unpack PKG OUT LEN", run in a
// fresh process so its peak memory is its own.
int RunChild(int argc, char** argv) {
  // argv[1] is "--child" and argv[2] the job. The exit status is 0 for success, 1 for a failed job
  // and 2 for arguments that fit neither form; ChildPeakKiB accepts only 0.
  uint32_t ulCrc = 0;
  if (argc == 4 && strcmp(argv[2], "crc") == 0) return CountCrcOf(argv[3], &ulCrc) == 0 ? 0 : 1;
  if (argc == 6 && strcmp(argv[2], "unpack") == 0) {
    // The command line gives the output before the length, while the call takes the length before
    // the output, hence argv[5] ahead of argv[4].
    return UPDATE_UnpackFile(argv[3], 4096, static_cast<uint32_t>(strtoul(argv[5], nullptr, 10)), argv[4]) == 0 ? 0 : 1;
  }
  return 2;
}

// Peak resident memory (KiB) of this program started in child mode.
long ChildPeakKiB(std::vector<std::string> vArgs) {
  // Must come before the pointers are collected: inserting moves the strings, and pointers taken
  // earlier would no longer be valid. vArgs then has to stay unchanged until the spawn.
  vArgs.insert(vArgs.begin(), {"pkg_bench", "--child"});
  std::vector<char*> vArgv;
  vArgv.reserve(vArgs.size() + 1);
  for (auto& s : vArgs) vArgv.push_back(s.data());
  vArgv.push_back(nullptr);
  pid_t pid = -1;
  // /proc/self/exe starts this same program whatever path it was called by; the "pkg_bench" in
  // argv[0] is only a name.
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, vArgv.data(), environ) != 0) return -1;
  int iStatus = 0;
  struct rusage stUsage {};
  // wait4 reports the usage of this one child, so an earlier child with a higher peak does not
  // affect the figure.
  if (wait4(pid, &iStatus, 0, &stUsage) != pid || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) return -1;
  return stUsage.ru_maxrss;
}

// Reads options in pairs of name and value; an unknown name ends the parsing with false.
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
  // With the program name counted, complete pairs make argc odd: "--size 64" gives 3, while
  // "--size" alone gives 2 and is refused. Text that is not a number converts to 0 and fails the
  // lower limits.
  return (argc % 2) == 1 && pst->ulMiB >= 1 && pst->iReps >= 1;
}

// The rate uses decimal gigabytes: 256 MiB is 268435456 bytes, which in 0.1 s makes 2.684 GB/s. A
// void series shows as -1 s with a negative rate.
void Row(const char* pszName, const STATS_S& st, size_t ulBytes) {
  printf("  %-44s %8.4f s (min %.4f, max %.4f) %9.3f GB/s\n", pszName, st.dMed, st.dMin, st.dMax,
         static_cast<double>(ulBytes) / st.dMed / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be tested before ParseArgs, which would refuse "--child" as an unknown option.
  if (argc >= 2 && strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
  BENCH_ARGS_S stArgs;
  if (!ParseArgs(argc, argv, &stArgs)) {
    fprintf(stderr, "usage: pkg_bench [--size MIB] [--dir DIR] [--reps N]\n");
    return 2;
  }
  std::string strBase = stArgs.strDir.empty() ? std::filesystem::temp_directory_path().string() : stArgs.strDir;
  std::string strTemplate = strBase + "/pkgbench.XXXXXX";
  // mkdtemp replaces the six X in place, so strTemplate holds the real directory name only after
  // this call.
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
  // Does nothing with the data, so a ReadPass with it measures the reading alone.
  auto nop = [](const unsigned char*, size_t) {};
  (void)ReadPass(strPkg, pucBuf.get(), nop);  // into the page cache

  uint32_t ulCount = 0, ulPortable = 0xFFFFFFFFu, ulByte = 0xFFFFFFFFu;
  // Polynomial 0x04C11DB7, start value 0xFFFFFFFF, no final xor and no reflection: the parameters
  // of CRC-32/MPEG-2, so its result can be compared with the others.
  boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> stBoostCrc;
  const STATS_S stRead = Measure(R, [&] { return ReadPass(strPkg, pucBuf.get(), nop); });
  const STATS_S stReadMalloc = Measure(R, [&] { return ReadPass(strPkg, vMalloc.data(), nop); });
  const STATS_S stCount = Measure(R, [&] {
    auto t = Clock::now();
    // A failed checksum counts as an enormous time, which sorts to the slow end instead of voiding
    // the series as a negative one would.
    if (CountCrcOf(strPkg, &ulCount) != 0) return 1e30;
    return std::chrono::duration<double>(Clock::now() - t).count();
  });
  const STATS_S stPortable = Measure(R, [&] {
    // Each run starts from a fresh register; without this the second run would continue from the
    // first one's result and the comparison below would fail.
    ulPortable = 0xFFFFFFFFu;
    return ReadPass(strPkg, pucBuf.get(),
                    [&](const unsigned char* p, size_t n) { ulPortable = upd::Crc32MpegPortable(p, n, ulPortable); });
  });
  const STATS_S stByte = Measure(R, [&] {
    ulByte = 0xFFFFFFFFu;
    return ReadPass(strPkg, pucBuf.get(),
                    [&](const unsigned char* p, size_t n) { ulByte = upd::Crc32MpegByteWise(p, n, ulByte); });
  });
  const STATS_S stBoost = Measure(R, [&] {
    stBoostCrc.reset();
    return ReadPass(strPkg, pucBuf.get(), [&](const unsigned char* p, size_t n) { stBoostCrc.process_bytes(p, n); });
  });
  // Compares the values left by the last run of each variant. They can agree only if
  // UPDATE_CountFileCrc covers the same bytes as ReadPass, those after the head.
  const bool bSame = ulCount == ulPortable && ulCount == ulByte && ulCount == stBoostCrc.checksum();

  const std::string strOutA = strDir + "/unpacked.bin", strOutB = strDir + "/rw.bin", strOutC = strDir + "/cfr.bin";
  std::vector<double> vUnpack, vRw, vCfr;
  bool bCopied = true;
  for (int i = 0; i < R && bCopied; ++i) {
    // Old outputs are removed outside the timed parts, so each copy creates a new file and does
    // not pay for truncating the previous one.
    unlink(strOutA.c_str());
    unlink(strOutB.c_str());
    unlink(strOutC.c_str());
    auto fnUnpack = [&] {
      auto t = Clock::now();
      // The &= keeps an earlier failure: the remaining copies of this round still run, but the
      // loop starts no further round.
      bCopied &=
          UPDATE_UnpackFile(strPkg.c_str(), upd::kHeadAreaSize, static_cast<uint32_t>(ulPayload), strOutA.c_str()) == 0;
      vUnpack.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    };
    auto fnRw = [&] {
      auto t = Clock::now();
      bCopied &= CopyReadWrite(strPkg, strOutB, ulPayload, pucBuf.get()) == 0;
      vRw.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    };
    auto fnCfr = [&] {
      auto t = Clock::now();
      bCopied &= CopyFileRange(strPkg, strOutC, ulPayload) == 0;
      vCfr.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    };
    // A different one goes first each run, so none always meets the others'
    // freshly dirtied page cache.
    std::function<void()> afn[3] = {fnUnpack, fnRw, fnCfr};
    // Run 0 goes unpack, read/write, copy_file_range; run 1 starts with read/write and run 2 with
    // copy_file_range; run 3 repeats the order of run 0.
    for (int k = 0; k < 3; ++k) afn[(i + k) % 3]();
  }
  // After any failed copy all three series are replaced by a single -1, which Summarize reports as
  // void, because the lists may hold times of incomplete copies.
  const STATS_S stUnpack = Summarize(bCopied ? vUnpack : std::vector<double>{-1});
  const STATS_S stRw = Summarize(bCopied ? vRw : std::vector<double>{-1});
  const STATS_S stCfr = Summarize(bCopied ? vCfr : std::vector<double>{-1});
  struct stat stA {
  }, stB{}, stC{};
  // The outputs are compared by size only, each against the payload's length.
  const bool bSameSize = bCopied && stat(strOutA.c_str(), &stA) == 0 && stat(strOutB.c_str(), &stB) == 0 &&
                         stat(strOutC.c_str(), &stC) == 0 && stA.st_size == static_cast<off_t>(ulPayload) &&
                         stA.st_size == stB.st_size && stA.st_size == stC.st_size;

  const long lPeakSmall = ChildPeakKiB({"crc", strSmall});
  const long lPeakLarge = ChildPeakKiB({"crc", strPkg});
  // The length must match the payload strSmall was made with, 8 MiB.
  const long lPeakUnpackSmall = ChildPeakKiB({"unpack", strSmall, strDir + "/u1", std::to_string(8u << 20)});
  const long lPeakUnpackLarge = ChildPeakKiB({"unpack", strPkg, strDir + "/u2", std::to_string(ulPayload)});
  // Comes after the stat calls and the child processes, which still need the files; the report
  // below uses only values already collected.
  std::filesystem::remove_all(strDir);

  printf("package checksum and extraction, %zu MiB payload, 256 KiB chunks, median of %d runs (page cache warm)\n",
         stArgs.ulMiB, R);
  // The wider path is asked for first, so a processor with both is reported as 512-bit.
  printf("checksum path on this CPU: %s\n", upd::Crc32MpegHasClmulWide() ? "carry-less multiplication, 512-bit"
                                            : upd::Crc32MpegHasClmul()   ? "carry-less multiplication, 128-bit"
                                                                         : "portable slicing");
  Row("plain read, page-aligned buffer (limit)", stRead, ulPayload);
  Row("plain read, malloc buffer", stReadMalloc, ulPayload);
  Row("UPDATE_CountFileCrc (package checksum)", stCount, ulPayload);
  const std::string strPortable = "read + portable slicing-by-" + std::to_string(upd::crc::kMpegSlices);
  Row(strPortable.c_str(), stPortable, ulPayload);
  Row("read + byte-at-a-time table", stByte, ulPayload);
  Row("read + Boost.CRC crc_optimal", stBoost, ulPayload);
  printf("  checksums agree: %s (0x%08x)\n", bSame ? "yes" : "NO", ulCount);
  printf("ratios (medians):\n");
  // The baseline's time is divided by the measured one, so more than 1 means faster than the
  // baseline: 0.5 s against 0.1 s prints 5.00.
  printf("  package checksum / Boost.CRC      %6.2f x  (goal >= 5)\n", stBoost.dMed / stCount.dMed);
  printf("  portable / Boost.CRC              %6.2f x  (goal >= 5)\n", stBoost.dMed / stPortable.dMed);
  printf("  portable / byte-wise table        %6.2f x\n", stByte.dMed / stPortable.dMed);
  printf("  byte-wise table / Boost.CRC       %6.2f x\n", stBoost.dMed / stByte.dMed);
  // Here the plain read is the limit: 0.5 means that the checksum pass takes twice as long as
  // reading alone.
  printf("  package checksum / plain read     %6.2f    (goal >= 0.5 with carry-less multiplication)\n",
         stRead.dMed / stCount.dMed);
  printf("extraction of the %zu MiB payload (all in this process):\n", stArgs.ulMiB);
  Row("UPDATE_UnpackFile", stUnpack, ulPayload);
  Row("read/write loop, 256 KiB", stRw, ulPayload);
  Row("copy_file_range loop", stCfr, ulPayload);
  printf("  read/write time / UPDATE_UnpackFile time       %6.2f    (goal >= 1.0), outputs %s\n",
         stRw.dMed / stUnpack.dMed, bSameSize ? "complete" : "INCOMPLETE");
  printf("  copy_file_range time / UPDATE_UnpackFile time  %6.2f\n", stCfr.dMed / stUnpack.dMed);
  printf("peak resident memory (child processes):\n");
  // A child that could not be started or did not exit with 0 shows as -1 KiB.
  printf("  package checksum   8 MiB: %6ld KiB   %zu MiB: %6ld KiB\n", lPeakSmall, stArgs.ulMiB, lPeakLarge);
  printf("  extraction         8 MiB: %6ld KiB   %zu MiB: %6ld KiB\n", lPeakUnpackSmall, stArgs.ulMiB,
         lPeakUnpackLarge);
  // The exit status depends on matching checksums and complete outputs; the speed goals are only
  // printed.
  return bSame && bSameSize ? 0 : 1;
}
