/* SPDX-License-Identifier: Apache-2.0 */
/* LD_PRELOAD library of the virtual recorder: answers the MTD character
 * devices "/dev/mtdN" and the nvram driver "/dev/hal_nvram" from the flash
 * simulation, so the unmodified tool runs its real open/seek/read/write/ioctl
 * code against them. The device nodes themselves are bound to /dev/null (a
 * character device, as fstat expects); this library takes over the data path
 * of every descriptor opened on them. Other descriptors pass through.
 *
 * Loaded only inside the recorder (its init puts it in the environment); the
 * shipped program has no knowledge of it. */
#define _GNU_SOURCE
#include "flashsim.h"
#include "vrec.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* The open family marks a descriptor in g_astFd through Adopt, and read, write, seek and ioctl
   look the mark up with Slot. A marked descriptor is served by the Sim and Ioctl helpers, which
   turn negative error numbers from the SIM_ calls into -1 with errno set; an unmarked one goes to
   the real function found by Next. The geometry is loaded at the first open of an MTD path, so the
   data calls rely on Adopt having run first. close drops the mark, and the number is then an
   ordinary descriptor again. */
#define MEMGETINFO_REQ 0x80204d01UL
#define MEMERASE_REQ 0x40084d02UL
#define MEMGETBADBLOCK_REQ 0x40084d0bUL
#define NVRAM_SET_REQ 0x40615UL
#define NVRAM_ITEM_SIZE 1088
/* Descriptors numbered 4096 and up are never marked; calls on them go to the real function. */
#define MAX_FD 4096

/* KIND_NONE has to stay 0, so that the zero-filled table starts with no descriptor marked. */
enum { KIND_NONE, KIND_MTD, KIND_NVRAM };

/* ucMtd is an index into g_stGeom.astPart and has meaning only while ucKind is KIND_MTD. ullPos
   replaces the kernel's file offset, which the simulated calls leave alone. */
typedef struct {
    unsigned char ucKind;
    unsigned char ucMtd;
    uint64_t ullPos;
} SIM_FD_S;

static SIM_FD_S g_astFd[MAX_FD];
/* Adopt holds this while it marks an entry and loads the geometry, so two threads making their
   first opens don't both load it. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static SIM_GEOM_S g_stGeom;
/* -1 means not tried yet, 0 failed, 1 loaded. A failure is remembered: later MTD opens in this
   process stay unmarked without another attempt. */
static int g_iGeomOk = -1;

/* RTLD_NEXT searches behind this library; a default lookup could find the wrapper itself and
   recurse without end. */
static void *Next(const char *pszName) { return dlsym(RTLD_NEXT, pszName); }

static int GeomReady(void)
{
    if (g_iGeomOk < 0) g_iGeomOk = SIM_Load(&g_stGeom) == 0;
    return g_iGeomOk;
}

static SIM_FD_S *Slot(int fd)
{
    /* The range test must come first, as it guards the table index. NULL tells the wrappers to
       pass the call through. */
    return (fd >= 0 && fd < MAX_FD && g_astFd[fd].ucKind != KIND_NONE) ? &g_astFd[fd] : NULL;
}

/* Registers a descriptor just opened on a simulated device. */
static int Adopt(const char *pszPath, int fd)
{
    /* A failed open leaves here with its errno untouched. */
    if (fd < 0 || fd >= MAX_FD) return fd;
    int iMtd = SIM_MtdIndex(pszPath);
    pthread_mutex_lock(&g_lock);
    /* A number can come back into use without passing through close below, for instance after
       fclose, so any old mark goes first. */
    g_astFd[fd].ucKind = KIND_NONE;
    /* The order matters: a negative index must not reach astPart, and iUsed means nothing until
       the geometry is loaded. A partition that is not in use stays unmarked. */
    if (iMtd >= 0 && GeomReady() && g_stGeom.astPart[iMtd].iUsed) {
        g_astFd[fd].ucKind = KIND_MTD;
        g_astFd[fd].ucMtd = (unsigned char)iMtd;
        g_astFd[fd].ullPos = 0;
    } else if (pszPath && strcmp(pszPath, "/dev/hal_nvram") == 0) {
        g_astFd[fd].ucKind = KIND_NVRAM;
    }
    pthread_mutex_unlock(&g_lock);
    return fd;
}

/* The recorder's /proc holds the driver files; a process's own folder
 * "/proc/<pid>/..." is read from the real procfs of the recorder, as on a
 * device. Returns the path to open (pszBuf when rewritten). */
static const char *ProcPath(const char *pszPath, char *pszBuf, size_t size)
{
    /* A process number never starts with 0, so the first digit must be 1 to 9; names such as
       "/proc/mtd" are left as they are. */
    if (!pszPath || strncmp(pszPath, "/proc/", 6) != 0 || pszPath[6] < '1' || pszPath[6] > '9') return pszPath;
    const char *p = pszPath + 6;
    while (*p >= '0' && *p <= '9') ++p;
    /* The digits must fill the whole component: "/proc/12/stat" is rewritten, "/proc/12ab" is not. */
    if (*p != '/' && *p != '\0') return pszPath;
    /* snprintf returns the length it needed, so a result of size or more means the path was cut;
       the original is then used instead of a wrong one. */
    if ((size_t)snprintf(pszBuf, size, "%s/%s", VREC_REAL_PROC, pszPath + 6) >= size) return pszPath;
    return pszBuf;
}

static mode_t ModeArg(int iFlags, va_list ap)
{
    /* The caller passes a mode only with these flags, and reading an absent argument is undefined.
       O_TMPFILE shares a bit with O_DIRECTORY, hence the comparison with the full mask. */
    return ((iFlags & O_CREAT) || (iFlags & O_TMPFILE) == O_TMPFILE) ? (mode_t)va_arg(ap, int) : 0;
}

/* The rewritten path is opened, but Adopt gets the one the program gave. The mode is passed on
   even when it is 0, since the real function ignores it unless it creates a file. */
#define OPEN_WRAPPER(name)                                              \
    int name(const char *pszPath, int iFlags, ...)                      \
    {                                                                   \
        static int (*pfn)(const char *, int, ...);                      \
        if (!pfn) pfn = (int (*)(const char *, int, ...))Next(#name);   \
        va_list ap;                                                     \
        va_start(ap, iFlags);                                           \
        mode_t mode = ModeArg(iFlags, ap);                              \
        va_end(ap);                                                     \
        char szProc[256];                                               \
        const char *pszOpen = ProcPath(pszPath, szProc, sizeof szProc); \
        return Adopt(pszPath, pfn(pszOpen, iFlags, mode));              \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                               \
    int name(int dirfd, const char *pszPath, int iFlags, ...)              \
    {                                                                      \
        static int (*pfn)(int, const char *, int, ...);                    \
        if (!pfn) pfn = (int (*)(int, const char *, int, ...))Next(#name); \
        va_list ap;                                                        \
        va_start(ap, iFlags);                                              \
        mode_t mode = ModeArg(iFlags, ap);                                 \
        va_end(ap);                                                        \
        return Adopt(pszPath, pfn(dirfd, pszPath, iFlags, mode));          \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int __open_2(const char *pszPath, int iFlags) { return open(pszPath, iFlags); }
/* Fortified builds call these two names when open has no mode argument; without them such opens
   would miss Adopt. */
int __open64_2(const char *pszPath, int iFlags) { return open(pszPath, iFlags); }

static ssize_t SimRead(SIM_FD_S *pst, void *pBuf, size_t n, uint64_t ullPos, int iAdvance)
{
    if (pst->ucKind != KIND_MTD) {
        errno = EINVAL;
        return -1;
    }
    long lRet = SIM_Read(&g_stGeom, pst->ucMtd, ullPos, pBuf, n);
    if (lRet < 0) {
        errno = (int)-lRet;
        return -1;
    }
    /* Only the bytes delivered count: a read at 4096 that returns 2048 leaves the position at
       6144. Callers with an explicit offset pass iAdvance as 0 and keep the position. */
    if (iAdvance) pst->ullPos = ullPos + (uint64_t)lRet;
    return lRet;
}

static ssize_t SimWrite(SIM_FD_S *pst, const void *pData, size_t n, uint64_t ullPos, int iAdvance)
{
    if (pst->ucKind != KIND_MTD) {
        errno = EINVAL;
        return -1;
    }
    /* An empty write succeeds without reaching the simulation, but only on an MTD descriptor,
       because the kind is tested first. */
    if (n == 0) return 0;
    long lRet = SIM_Write(&g_stGeom, pst->ucMtd, ullPos, pData, n);
    if (lRet < 0) {
        errno = (int)-lRet;
        return -1;
    }
    if (iAdvance) pst->ullPos = ullPos + (uint64_t)lRet;
    return lRet;
}

ssize_t read(int fd, void *pBuf, size_t n)
{
    static ssize_t (*pfn)(int, void *, size_t);
    SIM_FD_S *pst = Slot(fd);
    if (pst) return SimRead(pst, pBuf, n, pst->ullPos, 1);
    if (!pfn) pfn = (ssize_t(*)(int, void *, size_t))Next("read");
    return pfn(fd, pBuf, n);
}

/* Fortified builds call this instead of read when the buffer size is known. Left to the C library,
   it would read /dev/null and report end of file. */
ssize_t __read_chk(int fd, void *pBuf, size_t n, size_t buflen)
{
    (void)buflen;
    return read(fd, pBuf, n);
}

ssize_t write(int fd, const void *pData, size_t n)
{
    static ssize_t (*pfn)(int, const void *, size_t);
    SIM_FD_S *pst = Slot(fd);
    /* Passed through, the data would vanish into /dev/null and still be reported as written. */
    if (pst) return SimWrite(pst, pData, n, pst->ullPos, 1);
    if (!pfn) pfn = (ssize_t(*)(int, const void *, size_t))Next("write");
    return pfn(fd, pData, n);
}

/* The 64-bit variants take off64_t, which is wider than off_t on 32-bit ARM. */
#define PREAD_WRAPPER(name, OFF)                                           \
    ssize_t name(int fd, void *pBuf, size_t n, OFF off)                    \
    {                                                                      \
        static ssize_t (*pfn)(int, void *, size_t, OFF);                   \
        SIM_FD_S *pst = Slot(fd);                                          \
        if (pst) return SimRead(pst, pBuf, n, (uint64_t)off, 0);           \
        if (!pfn) pfn = (ssize_t(*)(int, void *, size_t, OFF))Next(#name); \
        return pfn(fd, pBuf, n, off);                                      \
    }
PREAD_WRAPPER(pread, off_t)
PREAD_WRAPPER(pread64, off64_t)

#define PWRITE_WRAPPER(name, OFF)                                                \
    ssize_t name(int fd, const void *pData, size_t n, OFF off)                   \
    {                                                                            \
        static ssize_t (*pfn)(int, const void *, size_t, OFF);                   \
        SIM_FD_S *pst = Slot(fd);                                                \
        if (pst) return SimWrite(pst, pData, n, (uint64_t)off, 0);               \
        if (!pfn) pfn = (ssize_t(*)(int, const void *, size_t, OFF))Next(#name); \
        return pfn(fd, pData, n, off);                                           \
    }
PWRITE_WRAPPER(pwrite, off_t)
PWRITE_WRAPPER(pwrite64, off64_t)

static off_t SimSeek(SIM_FD_S *pst, off_t off, int iWhence)
{
    /* The target is this base plus off: in a partition of 0x20000 bytes, SEEK_END with -16 gives
       0x1fff0. */
    int64_t llBase = 0;
    if (iWhence == SEEK_CUR) llBase = (int64_t)pst->ullPos;
    else if (iWhence == SEEK_END) llBase = pst->ucKind == KIND_MTD ? (int64_t)g_stGeom.astPart[pst->ucMtd].ullSize : 0;
    else if (iWhence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    /* Every refusal returns before ullPos is assigned, so a failed seek keeps the old position. */
    if (llBase + off < 0) {
        errno = EINVAL;
        return -1;
    }
    /* The kernel's MTD devices refuse a position past their end. */
    if (pst->ucKind == KIND_MTD && (uint64_t)(llBase + off) > g_stGeom.astPart[pst->ucMtd].ullSize) {
        errno = EINVAL;
        return -1;
    }
    pst->ullPos = (uint64_t)(llBase + off);
    return (off_t)pst->ullPos;
}

#define LSEEK_WRAPPER(name, OFF)                            \
    OFF name(int fd, OFF off, int iWhence)                  \
    {                                                       \
        static OFF (*pfn)(int, OFF, int);                   \
        SIM_FD_S *pst = Slot(fd);                           \
        if (pst) return SimSeek(pst, off, iWhence);         \
        if (!pfn) pfn = (OFF(*)(int, OFF, int))Next(#name); \
        return pfn(fd, off, iWhence);                       \
    }
LSEEK_WRAPPER(lseek, off_t)
LSEEK_WRAPPER(lseek64, off64_t)

static int Fail(int iErr)
{
    errno = iErr;
    return -1;
}

static void PutLe32(unsigned char *p, uint32_t v)
{
    /* Going byte by byte needs no alignment: 0x400 is stored as 00 04 00 00. */
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

static uint32_t GetLe32(const unsigned char *p)
{
    /* Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
       overflow into the sign. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int MtdIoctl(SIM_FD_S *pst, unsigned long ulReq, void *pArg)
{
    const SIM_PART_S *pstPart = &g_stGeom.astPart[pst->ucMtd];
    unsigned char *p = pArg;
    if (ulReq == MEMGETINFO_REQ) {
        /* Clearing all 32 bytes first gives the caller zeros in the gaps, bytes 1 to 3 and 24 to
           31, that nothing below fills. */
        memset(p, 0, 32);
        int iNand = g_stGeom.iType == SIM_TYPE_NAND;
        p[0] = (unsigned char)g_stGeom.iType;
        PutLe32(p + 4, iNand ? 0x400 : 0xc00); /* writeable; NOR also bit-writeable */
        PutLe32(p + 8, (uint32_t)pstPart->ullSize);
        PutLe32(p + 12, g_stGeom.ulEraseSize);
        PutLe32(p + 16, g_stGeom.ulWriteSize);
        PutLe32(p + 20, g_stGeom.ulOobSize);
        return 0;
    }
    if (ulReq == MEMERASE_REQ) {
        /* The argument holds two 32-bit words, the start and then the length. */
        long lRet = SIM_Erase(&g_stGeom, pst->ucMtd, GetLe32(p), GetLe32(p + 4));
        return lRet < 0 ? Fail((int)-lRet) : 0;
    }
    if (ulReq == MEMGETBADBLOCK_REQ) {
        int64_t llOff;
        /* Copied because the caller's pointer may not be aligned for a 64-bit load. */
        memcpy(&llOff, p, sizeof llOff);
        /* Must precede the cast below, which would turn -1 into a huge offset. */
        if (llOff < 0) return Fail(EINVAL);
        int iRet = SIM_IsBad(&g_stGeom, pst->ucMtd, (uint64_t)llOff);
        /* A non-negative answer is itself the ioctl result; 1 marks a bad block. */
        return iRet < 0 ? Fail(-iRet) : iRet;
    }
    return Fail(ENOTTY);
}

/* Keeps every set request (the raw 1088-byte record) for the tests. */
static int NvramIoctl(unsigned long ulReq, const void *pArg)
{
    if (ulReq != NVRAM_SET_REQ) return Fail(ENOTTY);
    /* Tested before the file is opened, so a set that is made to fail leaves no record. */
    if (SIM_FaultHits(&g_stGeom, "nvram", 0)) return Fail(EIO);
    char szPath[512];
    snprintf(szPath, sizeof szPath, "%s/nvram.bin", SIM_StateDir());
    /* Raw system calls bypass the wrappers in this library. Appending keeps the records in call
       order: the third one starts at byte 2176. */
    int fd = (int)syscall(SYS_openat, AT_FDCWD, szPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(EIO);
    long n = syscall(SYS_write, fd, pArg, (size_t)NVRAM_ITEM_SIZE);
    syscall(SYS_close, fd);
    /* A partial record counts as a failure too. errno is set after the close, which therefore
       can't overwrite it. */
    return n == NVRAM_ITEM_SIZE ? 0 : Fail(EIO);
}

int ioctl(int fd, unsigned long ulReq, ...)
{
    static int (*pfn)(int, unsigned long, ...);
    va_list ap;
    va_start(ap, ulReq);
    void *pArg = va_arg(ap, void *);
    va_end(ap);
    SIM_FD_S *pst = Slot(fd);
    /* Requests on a marked descriptor end here, even unknown ones; they fail with ENOTTY. */
    if (pst && pst->ucKind == KIND_MTD) return MtdIoctl(pst, ulReq, pArg);
    if (pst && pst->ucKind == KIND_NVRAM) return NvramIoctl(ulReq, pArg);
    if (!pfn) pfn = (int (*)(int, unsigned long, ...))Next("ioctl");
    return pfn(fd, ulReq, pArg);
}

int close(int fd)
{
    static int (*pfn)(int);
    /* The mark goes before the real close: once the number is free, another thread may open a
       device under it, and clearing later would wipe that new mark. */
    if (fd >= 0 && fd < MAX_FD) g_astFd[fd].ucKind = KIND_NONE;
    if (!pfn) pfn = (int (*)(int))Next("close");
    return pfn(fd);
}
