/* SPDX-License-Identifier: Apache-2.0 */
/* The simulated flash (see flashsim.h). Every operation opens the state files
 * itself and holds an exclusive lock on the chip image while it changes it,
 * so the tool, its applets and the simulators may take turns on one chip. */
#define _GNU_SOURCE
#include "flashsim.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Plain system calls: this file also runs inside the interposing library,
 * whose open/read/write wrappers must not see its own traffic. */
static int RawOpen(const char *pszPath, int iFlags)
{
    return (int)syscall(SYS_openat, AT_FDCWD, pszPath, iFlags | O_CLOEXEC, 0644);
}
static long RawPread(int fd, void *p, size_t n, uint64_t off) { return syscall(SYS_pread64, fd, p, n, (off_t)off); }
static long RawPwrite(int fd, const void *p, size_t n, uint64_t off)
{
    return syscall(SYS_pwrite64, fd, p, n, (off_t)off);
}
static void RawClose(int fd) { syscall(SYS_close, fd); }

const char *SIM_StateDir(void)
{
    const char *psz = getenv("VREC_STATE");
    return (psz && *psz) ? psz : "/results";
}

static void StatePath(char *pszOut, size_t size, const char *pszName)
{
    snprintf(pszOut, size, "%s/%s", SIM_StateDir(), pszName);
}

/* Reads a whole small state file into a NUL-terminated buffer; length or -1. */
static long ReadSmall(const char *pszName, char *pszBuf, size_t size)
{
    char szPath[512];
    StatePath(szPath, sizeof szPath, pszName);
    int fd = RawOpen(szPath, O_RDONLY);
    if (fd < 0) return -1;
    long n = RawPread(fd, pszBuf, size - 1, 0);
    RawClose(fd);
    if (n < 0) return -1;
    pszBuf[n] = '\0';
    return n;
}

int SIM_Load(SIM_GEOM_S *pstGeom)
{
    static char szBuf[8192];
    memset(pstGeom, 0, sizeof *pstGeom);
    pstGeom->iBadBlockIoctl = 1;
    if (ReadSmall("sim/geometry", szBuf, sizeof szBuf) < 0) return -1;
    char *pszSave = NULL;
    for (char *psz = strtok_r(szBuf, "\n", &pszSave); psz; psz = strtok_r(NULL, "\n", &pszSave)) {
        char szKey[32];
        unsigned long long a = 0, b = 0, c = 0;
        int n = sscanf(psz, "%31s %llu %llu %llu", szKey, &a, &b, &c);
        if (n < 2) continue;
        if (!strcmp(szKey, "type")) pstGeom->iType = (int)a;
        else if (!strcmp(szKey, "erasesize")) pstGeom->ulEraseSize = (uint32_t)a;
        else if (!strcmp(szKey, "writesize")) pstGeom->ulWriteSize = (uint32_t)a;
        else if (!strcmp(szKey, "oobsize")) pstGeom->ulOobSize = (uint32_t)a;
        else if (!strcmp(szKey, "chip")) pstGeom->ullChipSize = a;
        else if (!strcmp(szKey, "badblock_ioctl")) pstGeom->iBadBlockIoctl = (int)a;
        else if (!strcmp(szKey, "t_unit")) pstGeom->ulTimeUnit = (uint32_t)a;
        else if (!strcmp(szKey, "t_read_ns")) pstGeom->ullReadNs = a;
        else if (!strcmp(szKey, "t_program_ns")) pstGeom->ullProgNs = a;
        else if (!strcmp(szKey, "t_erase_ns")) pstGeom->ullEraseNs = a;
        else if (!strcmp(szKey, "t_byte_ps")) pstGeom->ullBytePs = a;
        else if (!strcmp(szKey, "mtd") && n == 4 && a < SIM_MAX_MTD) {
            pstGeom->astPart[a].iUsed = 1;
            pstGeom->astPart[a].ullOffset = b;
            pstGeom->astPart[a].ullSize = c;
        }
    }
    if (pstGeom->ulEraseSize == 0 || pstGeom->ulWriteSize == 0 || pstGeom->ullChipSize == 0) return -1;
    return 0;
}

int SIM_MtdIndex(const char *pszPath)
{
    if (!pszPath || strncmp(pszPath, "/dev/mtd", 8) != 0) return -1;
    const char *p = pszPath + 8;
    if (*p < '0' || *p > '9') return -1;
    int i = 0;
    for (; *p >= '0' && *p <= '9'; ++p) i = i * 10 + (*p - '0');
    return (*p == '\0' && i < SIM_MAX_MTD) ? i : -1;
}

int SIM_FaultHits(const SIM_GEOM_S *pstGeom, const char *pszKind, uint64_t ullChipBlock)
{
    char szPath[512], szBuf[8192], szOut[8192];
    StatePath(szPath, sizeof szPath, "sim/faults");
    int fd = RawOpen(szPath, O_RDWR);
    if (fd < 0) return 0;
    flock(fd, LOCK_EX);
    long n = RawPread(fd, szBuf, sizeof szBuf - 1, 0);
    int iHit = 0, iChanged = 0;
    size_t out = 0;
    szBuf[n > 0 ? n : 0] = '\0';
    char *pszSave = NULL;
    for (char *psz = strtok_r(szBuf, "\n", &pszSave); psz; psz = strtok_r(NULL, "\n", &pszSave)) {
        char szKind[16], szMtd[16], szBlock[24];
        long lCount = -1;
        int k = sscanf(psz, "%15s %15s %23s %ld", szKind, szMtd, szBlock, &lCount);
        int iMatch = 0;
        if (k >= 3 && !iHit && !strcmp(szKind, pszKind)) {
            if (!strcmp(pszKind, "nvram")) {
                iMatch = 1;
            } else {
                int iMtd = atoi(szMtd);
                if (iMtd >= 0 && iMtd < SIM_MAX_MTD && pstGeom->astPart[iMtd].iUsed) {
                    uint64_t ullAt =
                        pstGeom->astPart[iMtd].ullOffset + strtoull(szBlock, NULL, 0) * pstGeom->ulEraseSize;
                    iMatch = (ullAt / pstGeom->ulEraseSize == ullChipBlock);
                }
            }
        }
        if (iMatch && lCount != 0) {
            iHit = 1;
            if (k == 4) {
                --lCount;
                iChanged = 1;
            }
        }
        if (k == 4)
            out += (size_t)snprintf(szOut + out, sizeof szOut - out, "%s %s %s %ld\n", szKind, szMtd, szBlock, lCount);
        else out += (size_t)snprintf(szOut + out, sizeof szOut - out, "%s\n", psz);
        if (out >= sizeof szOut) out = sizeof szOut - 1;
    }
    /* A count that cannot be stored leaves the fault in place: it fails again. */
    int iStored = !iChanged || (ftruncate(fd, 0) == 0 && RawPwrite(fd, szOut, out, 0) == (long)out);
    (void)iStored;
    RawClose(fd);
    return iHit;
}

/* Power cut. sim/cut holds "K N": N counts the writes and erases that reached
 * the chip so far; the K-th is not performed, it is noted in sim/cut_at, and
 * every process of the recorder is killed at once (kill(-1) in the recorder's
 * PID namespace spares only its init), so the chip keeps what was written
 * before. K 0 only counts. Without the file nothing is counted. */
static void PowerCutPoint(const char *pszOp, int iMtd, uint64_t ullPos, size_t len)
{
    char szPath[512], szBuf[64];
    StatePath(szPath, sizeof szPath, "sim/cut");
    int fd = RawOpen(szPath, O_RDWR);
    if (fd < 0) return;
    flock(fd, LOCK_EX);
    unsigned long long ullK = 0, ullN = 0;
    long n = RawPread(fd, szBuf, sizeof szBuf - 1, 0);
    szBuf[n > 0 ? n : 0] = '\0';
    if (sscanf(szBuf, "%llu %llu", &ullK, &ullN) < 1) {
        RawClose(fd);
        return;
    }
    ++ullN;
    n = snprintf(szBuf, sizeof szBuf, "%llu %llu\n", ullK, ullN);
    if (ftruncate(fd, 0) != 0 || RawPwrite(fd, szBuf, (size_t)n, 0) != n) n = 0;
    if (ullK == 0 || ullN != ullK) {
        RawClose(fd);
        return;
    }
    char szAt[512], szLine[128];
    StatePath(szAt, sizeof szAt, "sim/cut_at");
    int fdAt = RawOpen(szAt, O_WRONLY | O_CREAT | O_TRUNC);
    if (fdAt >= 0) {
        n = snprintf(szLine, sizeof szLine, "%llu %s mtd%d %llu %zu\n", ullN, pszOp, iMtd, (unsigned long long)ullPos,
                     len);
        if (syscall(SYS_write, fdAt, szLine, (size_t)n) < 0) n = 0;
        RawClose(fdAt);
    }
    syscall(SYS_kill, -1, SIGKILL);
    syscall(SYS_kill, getpid(), SIGKILL);
    _exit(137); /* not reached */
}

/* ---- Timing model ---------------------------------------------------------- */

enum { kOpRead, kOpProgram, kOpErase };

static int TimingOn(const SIM_GEOM_S *pstGeom)
{
    return pstGeom->ulTimeUnit > 0 &&
           (pstGeom->ullReadNs || pstGeom->ullProgNs || pstGeom->ullEraseNs || pstGeom->ullBytePs);
}

static uint64_t MonoNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Device time of one operation over len bytes (erase: the range's length). */
static uint64_t OpNs(const SIM_GEOM_S *pstGeom, int iOp, uint64_t ullAt, uint64_t len)
{
    if (len == 0) return 0;
    if (iOp == kOpErase) return len / pstGeom->ulEraseSize * pstGeom->ullEraseNs;
    uint64_t u = pstGeom->ulTimeUnit;
    uint64_t units = (ullAt + len - 1) / u - ullAt / u + 1; /* every unit the range touches */
    uint64_t bus = len * pstGeom->ullBytePs / 1000;
    return bus + units * (iOp == kOpRead ? pstGeom->ullReadNs : pstGeom->ullProgNs);
}

/* Device time not yet added to sim/device_ns: ns in all and per kind, then
 * the counts per kind. */
static unsigned long long g_aullUnsaved[7];

/* Adds what this process used to sim/device_ns, shared by every process of
 * the recorder; done at each wait and at exit, not per operation, to keep the
 * simulator's own work below the device time it models. */
static void SaveDeviceTime(void)
{
    if (g_aullUnsaved[0] == 0) return;
    char szPath[512], szBuf[200];
    StatePath(szPath, sizeof szPath, "sim/device_ns");
    int fd = RawOpen(szPath, O_RDWR | O_CREAT);
    if (fd < 0) return;
    flock(fd, LOCK_EX);
    unsigned long long a[7] = {0};
    long n = RawPread(fd, szBuf, sizeof szBuf - 1, 0);
    szBuf[n > 0 ? n : 0] = '\0';
    (void)sscanf(szBuf, "%llu %llu %llu %llu %llu %llu %llu", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6]);
    for (int i = 0; i < 7; ++i) a[i] += g_aullUnsaved[i];
    memset(g_aullUnsaved, 0, sizeof g_aullUnsaved);
    n = snprintf(szBuf, sizeof szBuf, "%llu %llu %llu %llu %llu %llu %llu\n", a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    if (ftruncate(fd, 0) != 0 || RawPwrite(fd, szBuf, (size_t)n, 0) != n) n = 0;
    RawClose(fd);
}

/* The device is one resource per process, busy until the end of its last
 * operation. Waiting for each operation alone would add the sleep's own
 * latency every time, so the wait is paid once at least kOweNs are owed, and
 * what is owed at a normal exit is paid then. */
static uint64_t g_ullBusyUntil;
static uint64_t g_ullLate; /* how much the last wait overslept: still the device's time */
enum { kOweNs = 2000000 };

static void WaitUntil(uint64_t ullNs)
{
    struct timespec ts = {(time_t)(ullNs / 1000000000ull), (long)(ullNs % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {}
    uint64_t ullNow = MonoNs();
    g_ullLate = ullNow > ullNs ? ullNow - ullNs : 0;
}

__attribute__((destructor)) static void PayOwedDeviceTime(void)
{
    SaveDeviceTime();
    if (g_ullBusyUntil > MonoNs()) WaitUntil(g_ullBusyUntil);
}

/* Accounts an operation begun at ullBeginNs and waits as the device would. */
static void DeviceWait(const SIM_GEOM_S *pstGeom, int iOp, uint64_t ullBeginNs, uint64_t ullAt, uint64_t len)
{
    if (!TimingOn(pstGeom)) return;
    uint64_t ullNs = OpNs(pstGeom, iOp, ullAt, len);
    if (ullNs == 0) return;
    g_aullUnsaved[0] += ullNs;
    g_aullUnsaved[1 + iOp] += ullNs;
    g_aullUnsaved[4 + iOp] += 1;
    /* A wait that overslept is made up by the next ones, so the sleeps'
     * latency does not add up over a job. */
    uint64_t ullBegin = ullBeginNs > g_ullLate ? ullBeginNs - g_ullLate : 0;
    g_ullLate = 0;
    uint64_t ullStart = ullBegin > g_ullBusyUntil ? ullBegin : g_ullBusyUntil;
    g_ullBusyUntil = ullStart + ullNs;
    if (g_ullBusyUntil > MonoNs() + kOweNs) {
        SaveDeviceTime();
        WaitUntil(g_ullBusyUntil);
    }
}

/* Chip-absolute range of a partition access, or -errno. */
static int Locate(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullPos, size_t *pLen, uint64_t *pullAt)
{
    if (iMtd < 0 || iMtd >= SIM_MAX_MTD || !pstGeom->astPart[iMtd].iUsed) return -ENODEV;
    const SIM_PART_S *pst = &pstGeom->astPart[iMtd];
    if (ullPos >= pst->ullSize) {
        *pLen = 0;
        *pullAt = pst->ullOffset + pst->ullSize;
        return 0;
    }
    if (*pLen > pst->ullSize - ullPos) *pLen = (size_t)(pst->ullSize - ullPos);
    *pullAt = pst->ullOffset + ullPos;
    return 0;
}

static int OpenChip(int iFlags)
{
    char szPath[512];
    StatePath(szPath, sizeof szPath, "flash/chip.img");
    return RawOpen(szPath, iFlags);
}

static int BlockFaultIn(const SIM_GEOM_S *pstGeom, const char *pszKind, uint64_t ullAt, size_t len)
{
    if (len == 0) return 0;
    for (uint64_t b = ullAt / pstGeom->ulEraseSize; b <= (ullAt + len - 1) / pstGeom->ulEraseSize; ++b)
        if (SIM_FaultHits(pstGeom, pszKind, b)) return 1;
    return 0;
}

long SIM_Read(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullPos, void *pBuf, size_t len)
{
    uint64_t ullBegin = TimingOn(pstGeom) ? MonoNs() : 0;
    long lRet = SIM_Peek(pstGeom, iMtd, ullPos, pBuf, len);
    if (lRet > 0) DeviceWait(pstGeom, kOpRead, ullBegin, ullPos, (uint64_t)lRet);
    return lRet;
}

long SIM_Peek(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullPos, void *pBuf, size_t len)
{
    uint64_t ullAt;
    int iRet = Locate(pstGeom, iMtd, ullPos, &len, &ullAt);
    if (iRet < 0) return iRet;
    if (len == 0) return 0;
    if (BlockFaultIn(pstGeom, "read", ullAt, len)) return -EIO;
    int fd = OpenChip(O_RDONLY);
    if (fd < 0) return -EIO;
    unsigned char *p = pBuf;
    size_t done = 0;
    while (done < len) {
        long n = RawPread(fd, p + done, len - done, ullAt + done);
        if (n < 0) {
            RawClose(fd);
            return -EIO;
        }
        if (n == 0) {
            memset(p + done, 0, len - done);
            break;
        } /* past the file: never written */
        done += (size_t)n;
    }
    RawClose(fd);
    for (size_t i = 0; i < len; ++i) p[i] = (unsigned char)~p[i];
    return (long)len;
}

static void NoteViolation(int iMtd, uint64_t ullPage)
{
    char szPath[512], szLine[96];
    StatePath(szPath, sizeof szPath, "sim/violations");
    int fd = RawOpen(szPath, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) return;
    int n = snprintf(szLine, sizeof szLine, "program-twice mtd%d page %llu\n", iMtd, (unsigned long long)ullPage);
    if (syscall(SYS_write, fd, szLine, (size_t)n) < 0) n = 0;
    RawClose(fd);
}

/* NAND: marks the pages touched as programmed. A page programmed again
 * without an erase is noted as a violation but, as in the kernel's MTD, not
 * refused: the program only clears bits. */
static long ClaimPages(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullAt, size_t len)
{
    char szPath[512];
    StatePath(szPath, sizeof szPath, "flash/pages");
    int fd = RawOpen(szPath, O_RDWR);
    if (fd < 0) return -EIO;
    uint64_t first = ullAt / pstGeom->ulWriteSize, last = (ullAt + len - 1) / pstGeom->ulWriteSize;
    size_t count = (size_t)(last - first + 1);
    unsigned char *pMap = calloc(count, 1);
    long lRet = pMap ? 0 : -ENOMEM;
    if (pMap && RawPread(fd, pMap, count, first) < 0) lRet = -EIO;
    for (size_t i = 0; lRet == 0 && i < count; ++i) {
        if (pMap[i]) NoteViolation(iMtd, first + i - pstGeom->astPart[iMtd].ullOffset / pstGeom->ulWriteSize);
    }
    if (lRet == 0) {
        memset(pMap, 1, count);
        if (RawPwrite(fd, pMap, count, first) != (long)count) lRet = -EIO;
    }
    free(pMap);
    RawClose(fd);
    return lRet;
}

long SIM_Write(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullPos, const void *pData, size_t len)
{
    uint64_t ullBegin = TimingOn(pstGeom) ? MonoNs() : 0;
    uint64_t ullAt;
    int iRet = Locate(pstGeom, iMtd, ullPos, &len, &ullAt);
    if (iRet < 0) return iRet;
    if (len == 0) return -ENOSPC;
    int iNand = pstGeom->iType == SIM_TYPE_NAND;
    /* The kernel's NAND layer takes whole pages only, start and length. */
    if (iNand && (ullPos % pstGeom->ulWriteSize || len % pstGeom->ulWriteSize)) return -EINVAL;
    if (BlockFaultIn(pstGeom, "bad", ullAt, len) || BlockFaultIn(pstGeom, "write", ullAt, len)) return -EIO;
    PowerCutPoint("write", iMtd, ullPos, len);
    int fd = OpenChip(O_RDWR);
    if (fd < 0) return -EIO;
    flock(fd, LOCK_EX);
    long lRet = iNand ? ClaimPages(pstGeom, iMtd, ullAt, len) : 0;
    unsigned char *pOld = lRet == 0 ? malloc(len) : NULL;
    if (lRet == 0 && !pOld) lRet = -ENOMEM;
    if (lRet == 0) {
        memset(pOld, 0, len);
        if (RawPread(fd, pOld, len, ullAt) < 0) lRet = -EIO;
        /* Programming only clears bits: stored = ~(old & new) = ~old | ~new. */
        const unsigned char *pNew = pData;
        for (size_t i = 0; i < len; ++i) pOld[i] = (unsigned char)(pOld[i] | (unsigned char)~pNew[i]);
        if (lRet == 0 && RawPwrite(fd, pOld, len, ullAt) != (long)len) lRet = -EIO;
    }
    free(pOld);
    RawClose(fd);
    if (lRet == 0) DeviceWait(pstGeom, kOpProgram, ullBegin, ullPos, len);
    return lRet < 0 ? lRet : (long)len;
}

/* Sets a range of a state file to zero bytes, keeping it sparse. */
static int ZeroRange(int fd, uint64_t ullAt, uint64_t ullLen)
{
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)ullAt, (off_t)ullLen) == 0) return 0;
    static const unsigned char aucZero[65536];
    for (uint64_t done = 0; done < ullLen;) {
        size_t n = ullLen - done > sizeof aucZero ? sizeof aucZero : (size_t)(ullLen - done);
        if (RawPwrite(fd, aucZero, n, ullAt + done) != (long)n) return -1;
        done += n;
    }
    return 0;
}

long SIM_Erase(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullStart, uint64_t ullLen)
{
    uint64_t ullBegin = TimingOn(pstGeom) ? MonoNs() : 0;
    if (iMtd < 0 || iMtd >= SIM_MAX_MTD || !pstGeom->astPart[iMtd].iUsed) return -ENODEV;
    const SIM_PART_S *pst = &pstGeom->astPart[iMtd];
    uint32_t es = pstGeom->ulEraseSize;
    if (ullLen == 0 || ullStart % es || ullLen % es || ullStart + ullLen > pst->ullSize) return -EINVAL;
    uint64_t ullAt = pst->ullOffset + ullStart;
    if (BlockFaultIn(pstGeom, "bad", ullAt, ullLen) || BlockFaultIn(pstGeom, "erase", ullAt, ullLen)) return -EIO;
    PowerCutPoint("erase", iMtd, ullStart, (size_t)ullLen);
    int fd = OpenChip(O_RDWR);
    if (fd < 0) return -EIO;
    flock(fd, LOCK_EX);
    long lRet = ZeroRange(fd, ullAt, ullLen) == 0 ? 0 : -EIO;
    if (lRet == 0 && pstGeom->iType == SIM_TYPE_NAND) {
        char szPath[512];
        StatePath(szPath, sizeof szPath, "flash/pages");
        int fdPages = RawOpen(szPath, O_RDWR);
        if (fdPages < 0 || ZeroRange(fdPages, ullAt / pstGeom->ulWriteSize, ullLen / pstGeom->ulWriteSize) != 0)
            lRet = -EIO;
        if (fdPages >= 0) RawClose(fdPages);
    }
    RawClose(fd);
    if (lRet == 0) DeviceWait(pstGeom, kOpErase, ullBegin, ullStart, ullLen);
    return lRet;
}

int SIM_IsBad(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullOffset)
{
    if (!pstGeom->iBadBlockIoctl) return -EOPNOTSUPP;
    if (iMtd < 0 || iMtd >= SIM_MAX_MTD || !pstGeom->astPart[iMtd].iUsed) return -ENODEV;
    const SIM_PART_S *pst = &pstGeom->astPart[iMtd];
    if (ullOffset >= pst->ullSize) return -EINVAL;
    if (pstGeom->iType != SIM_TYPE_NAND) return 0;
    /* Bad-block lines carry no count, so asking uses nothing up. */
    return SIM_FaultHits(pstGeom, "bad", (pst->ullOffset + ullOffset) / pstGeom->ulEraseSize);
}
