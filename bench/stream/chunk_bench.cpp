// SPDX-License-Identifier: Apache-2.0
// What the package checksum and the signature digest cost when an HTTP
// download computes them in its write callback, against what a second pass
// over the downloaded package costs.
//
// Per chunk: each 16 KiB chunk is first copied into the chunk buffer from a
// 64 MiB source (as the receive path leaves it in the cache), then hashed,
// and only the hashing is timed: CRC-32/MPEG-2 (the build's choice of path
// for this processor, and the portable slicing path beside it), the default
// build's one-pass check as the download calls it (upd::PackagePass without
// a digest: the checksum and the kept tail), SHA-512 through OpenSSL's EVP
// interface, and the checksum and SHA-512 together. The download pauses 1 ms after
// each chunk, so a chunk's hashing is set against that pause.
// Second pass: the package checksum of a 64 MiB package file (page cache
// warm) as the check after a download reads it today (UPDATE_CountFileCrc),
// and the signature build's pass (SHA-512 and the checksum, SigDigestFile).
// Every figure: the median with its spread over the runs.
//
// Usage: stream_chunk_bench [--dir DIR] [--reps N] [--json FILE]
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/crc.h"
#include "package/package.h"
#include "package/pass_check.h"
#include "package/signature.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 16384;               // what the download's write callback gets at most
constexpr size_t kPackage = size_t{64} << 20;  // the benchmark's package
constexpr size_t kChunks = kPackage / kChunk;  // chunks of one 64 MiB download
constexpr double kPauseS = 1e-3;               // the download's pause after each chunk

struct ARGS_S {
  std::string strDir;
  std::string strJson;
  int iReps = 5;
};

// Median, a spread and the extremes of a list of seconds.
struct STATS_S {
  double dMed = -1, dP10 = -1, dP90 = -1, dMin = -1, dMax = -1;
};

STATS_S Summarize(std::vector<double> v) {
  STATS_S st;
  if (v.empty()) return st;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  auto at = [&](double q) {
    return v[std::min(n - 1, static_cast<size_t>(std::lround(q * static_cast<double>(n - 1))))];
  };
  st.dMed = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  st.dP10 = at(0.10);
  st.dP90 = at(0.90);
  st.dMin = v.front();
  st.dMax = v.back();
  return st;
}

struct MD_DELETER_S {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MD_DELETER_S>;

// The work one chunk costs in the callback; returns false on a digest error.
using ChunkFn = std::function<bool(const unsigned char*, size_t)>;

struct CHUNK_RESULT_S {
  STATS_S stChunk;  // seconds per chunk, over every chunk of every run
  STATS_S stTotal;  // seconds per 64 MiB download (all its chunks), over the runs
};

// One variant: how it starts a download and what it does per chunk, and the
// times of its runs so far.
struct VARIANT_S {
  const char* pszKey;
  const char* pszName;
  std::function<bool()> fnReset;
  ChunkFn fnHash;
  std::vector<double> vChunk, vTotal;
  CHUNK_RESULT_S st;
};

// One 64 MiB download's chunks through the variant; bTimed false: a warm-up.
bool RunChunks(const std::vector<unsigned char>& vSource, std::vector<unsigned char>* pvBuf, VARIANT_S* pst,
               bool bTimed) {
  if (!pst->fnReset()) return false;
  double dTotal = 0;
  for (size_t i = 0; i < kChunks; ++i) {
    memcpy(pvBuf->data(), vSource.data() + i * kChunk, kChunk);
    const auto tStart = Clock::now();
    if (!pst->fnHash(pvBuf->data(), kChunk)) return false;
    const double dSec = std::chrono::duration<double>(Clock::now() - tStart).count();
    if (bTimed) pst->vChunk.push_back(dSec);
    dTotal += dSec;
  }
  if (bTimed) pst->vTotal.push_back(dTotal);
  return true;
}

// Every variant once untimed, then iReps rounds, the variants taking turns
// (the first of a round moves on each round), so the host's load meets all.
bool TimeVariants(const std::vector<unsigned char>& vSource, int iReps, std::vector<VARIANT_S>* pv) {
  std::vector<unsigned char> vBuf(kChunk);
  for (VARIANT_S& st : *pv) {
    if (!RunChunks(vSource, &vBuf, &st, false)) return false;
  }
  for (int r = 0; r < iReps; ++r) {
    for (size_t k = 0; k < pv->size(); ++k) {
      VARIANT_S& st = (*pv)[(k + static_cast<size_t>(r)) % pv->size()];
      if (!RunChunks(vSource, &vBuf, &st, true)) return false;
    }
  }
  for (VARIANT_S& st : *pv) st.st = {Summarize(st.vChunk), Summarize(st.vTotal)};
  return true;
}

// A 64 MiB package file: a zero head area and pseudo-random payload bytes.
bool MakePackage(const std::string& strPath, const std::vector<unsigned char>& vSource) {
  FILE* pFile = fopen(strPath.c_str(), "wb");
  if (pFile == nullptr) return false;
  std::vector<unsigned char> vHead(upd::kHeadAreaSize, 0);
  bool bOk = fwrite(vHead.data(), 1, vHead.size(), pFile) == vHead.size();
  const size_t ulRest = kPackage - upd::kHeadAreaSize;
  bOk = bOk && fwrite(vSource.data(), 1, ulRest, pFile) == ulRest;
  return fclose(pFile) == 0 && bOk;
}

// Seconds of one pass of fnPass over the open package; -1 on an error.
double TimePass(const std::string& strPath, const std::function<bool(int)>& fnPass) {
  int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto tStart = Clock::now();
  const bool bOk = fnPass(fd);
  const double dSec = std::chrono::duration<double>(Clock::now() - tStart).count();
  close(fd);
  return bOk ? dSec : -1;
}

// The two passes in turns, after one untimed run of each (it warms the page
// cache).
bool TimePasses(const std::string& strPath, int iReps, const std::function<bool(int)>& fnCrc,
                const std::function<bool(int)>& fnSig, STATS_S* pstCrc, STATS_S* pstSig) {
  if (TimePass(strPath, fnCrc) < 0 || TimePass(strPath, fnSig) < 0) return false;
  std::vector<double> vCrc, vSig;
  for (int r = 0; r < iReps; ++r) {
    const bool bCrcFirst = r % 2 == 0;
    const double d1 = TimePass(strPath, bCrcFirst ? fnCrc : fnSig);
    const double d2 = TimePass(strPath, bCrcFirst ? fnSig : fnCrc);
    if (d1 < 0 || d2 < 0) return false;
    vCrc.push_back(bCrcFirst ? d1 : d2);
    vSig.push_back(bCrcFirst ? d2 : d1);
  }
  *pstCrc = Summarize(vCrc);
  *pstSig = Summarize(vSig);
  return true;
}

bool ParseArgs(int argc, char** argv, ARGS_S* pst) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--dir") == 0) {
      pst->strDir = argv[i + 1];
    } else if (strcmp(argv[i], "--reps") == 0) {
      pst->iReps = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--json") == 0) {
      pst->strJson = argv[i + 1];
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && pst->iReps >= 1;
}

void PrintChunkRow(const VARIANT_S& stRow) {
  const STATS_S& c = stRow.st.stChunk;
  const STATS_S& t = stRow.st.stTotal;
  printf("  %-34s %8.2f us (p10 %.2f, p90 %.2f, max %.1f)  %6.2f %% of the pause   64 MiB: %6.1f ms (%.1f to %.1f)\n",
         stRow.pszName, c.dMed * 1e6, c.dP10 * 1e6, c.dP90 * 1e6, c.dMax * 1e6, 100 * c.dMed / kPauseS, t.dMed * 1e3,
         t.dMin * 1e3, t.dMax * 1e3);
}

void JsonStats(FILE* pFile, const char* pszName, const STATS_S& st) {
  fprintf(pFile, "\"%s\": {\"median\": %.9f, \"p10\": %.9f, \"p90\": %.9f, \"min\": %.9f, \"max\": %.9f}", pszName,
          st.dMed, st.dP10, st.dP90, st.dMin, st.dMax);
}

bool WriteJson(const std::string& strPath, const std::vector<VARIANT_S>& vRows, const STATS_S& stCrcPass,
               const STATS_S& stSigPass, int iReps) {
  FILE* pFile = fopen(strPath.c_str(), "w");
  if (pFile == nullptr) return false;
  fprintf(pFile, "{\"chunk_bytes\": %zu, \"package_bytes\": %zu, \"reps\": %d, \"clmul\": %s, \"chunks\": {", kChunk,
          kPackage, iReps, upd::Crc32MpegHasClmul() ? "true" : "false");
  for (size_t i = 0; i < vRows.size(); ++i) {
    fprintf(pFile, "%s\"%s\": {\"name\": \"%s\", ", i ? ", " : "", vRows[i].pszKey, vRows[i].pszName);
    JsonStats(pFile, "per_chunk_s", vRows[i].st.stChunk);
    fputs(", ", pFile);
    JsonStats(pFile, "per_package_s", vRows[i].st.stTotal);
    fputs("}", pFile);
  }
  fputs("}, \"second_pass\": {", pFile);
  JsonStats(pFile, "crc", stCrcPass);
  fputs(", ", pFile);
  JsonStats(pFile, "sha512_crc", stSigPass);
  fputs("}}\n", pFile);
  return fclose(pFile) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ARGS_S stArgs;
  if (!ParseArgs(argc, argv, &stArgs)) {
    fprintf(stderr, "usage: stream_chunk_bench [--dir DIR] [--reps N] [--json FILE]\n");
    return 2;
  }
  std::vector<unsigned char> vSource(kPackage);
  uint64_t ullState = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kPackage; i += sizeof ullState) {
    ullState ^= ullState << 13, ullState ^= ullState >> 7, ullState ^= ullState << 17;
    memcpy(vSource.data() + i, &ullState, sizeof ullState);
  }
  MdCtx pCtx(EVP_MD_CTX_new());
  if (pCtx == nullptr) return perror("EVP_MD_CTX_new"), 1;
  uint32_t ulCrc = 0xFFFFFFFFu;
  auto fnResetCrc = [&] {
    ulCrc = 0xFFFFFFFFu;
    return true;
  };
  auto fnResetSha = [&] { return EVP_DigestInit_ex(pCtx.get(), EVP_sha512(), nullptr) == 1 && fnResetCrc(); };
  std::vector<VARIANT_S> vRows;
  vRows.push_back({"crc",
                   "CRC-32/MPEG-2, this CPU's path",
                   fnResetCrc,
                   [&](const unsigned char* p, size_t n) {
                     ulCrc = Crc32MpegUpdate(p, n, ulCrc);
                     return true;
                   },
                   {},
                   {},
                   {}});
  vRows.push_back({"crc_portable",
                   "CRC-32/MPEG-2, portable slicing",
                   fnResetCrc,
                   [&](const unsigned char* p, size_t n) {
                     ulCrc = upd::Crc32MpegPortable(p, n, ulCrc);
                     return true;
                   },
                   {},
                   {},
                   {}});
  // The default build's own per-chunk check: the checksum and the held-back
  // tail where a signature block would be (this build verifies no signature).
  std::unique_ptr<upd::PackagePass> pPass;
  vRows.push_back({"pass",
                   "PackagePass::Update, no digest",
                   [&] {
                     pPass = std::make_unique<upd::PackagePass>(false);
                     return pPass->Ok();
                   },
                   [&](const unsigned char* p, size_t n) {
                     pPass->Update(p, n);
                     return true;
                   },
                   {},
                   {},
                   {}});
  vRows.push_back({"sha512",
                   "SHA-512 (OpenSSL EVP)",
                   fnResetSha,
                   [&](const unsigned char* p, size_t n) { return EVP_DigestUpdate(pCtx.get(), p, n) == 1; },
                   {},
                   {},
                   {}});
  vRows.push_back({"crc_sha512",
                   "CRC + SHA-512",
                   fnResetSha,
                   [&](const unsigned char* p, size_t n) {
                     ulCrc = Crc32MpegUpdate(p, n, ulCrc);
                     return EVP_DigestUpdate(pCtx.get(), p, n) == 1;
                   },
                   {},
                   {},
                   {}});
  if (!TimeVariants(vSource, stArgs.iReps, &vRows)) {
    fprintf(stderr, "stream_chunk_bench: a digest failed\n");
    return 1;
  }
  std::string strBase = stArgs.strDir.empty() ? std::filesystem::temp_directory_path().string() : stArgs.strDir;
  std::string strDir = strBase + "/chunkbench.XXXXXX";
  if (mkdtemp(strDir.data()) == nullptr) return perror("mkdtemp"), 1;
  const std::string strPkg = strDir + "/Program.bin";
  STATS_S stCrcPass, stSigPass;
  auto fnCrc = [](int fd) {
    uint32_t ul = 0;
    return UPDATE_CountFileCrc(fd, &ul) == 0;
  };
  auto fnSig = [](int fd) {
    unsigned char aucDigest[upd::kSigDigestSize];
    uint32_t ul = 0;
    return upd::SigDigestFile(fd, kPackage, aucDigest, &ul) == 0;
  };
  const bool bOk =
      MakePackage(strPkg, vSource) && TimePasses(strPkg, stArgs.iReps, fnCrc, fnSig, &stCrcPass, &stSigPass);
  std::filesystem::remove_all(strDir);
  if (!bOk) {
    fprintf(stderr, "stream_chunk_bench: the second pass over %s failed\n", strPkg.c_str());
    return 1;
  }
  printf(
      "in the download's write callback: time per %zu-byte chunk (median over %d x %zu chunks), against the\n"
      "1 ms pause after each chunk, and its sum over one 64 MiB download (median, min to max of %d runs)\n",
      kChunk, stArgs.iReps, kChunks, stArgs.iReps);
  for (const VARIANT_S& stRow : vRows) PrintChunkRow(stRow);
  printf("second pass over a 64 MiB package file after the download (page cache warm; median, min to max of %d):\n",
         stArgs.iReps);
  printf("  %-34s %8.1f ms (%.1f to %.1f)\n", "package checksum (UPDATE_CountFileCrc)", stCrcPass.dMed * 1e3,
         stCrcPass.dMin * 1e3, stCrcPass.dMax * 1e3);
  printf("  %-34s %8.1f ms (%.1f to %.1f)\n", "SHA-512 and checksum (SigDigestFile)", stSigPass.dMed * 1e3,
         stSigPass.dMin * 1e3, stSigPass.dMax * 1e3);
  if (!stArgs.strJson.empty() && !WriteJson(stArgs.strJson, vRows, stCrcPass, stSigPass, stArgs.iReps)) {
    perror(stArgs.strJson.c_str());
    return 1;
  }
  return 0;
}
