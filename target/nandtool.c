/* SPDX-License-Identifier: Apache-2.0 */
/* The recorder's NAND writers for the emulated ARM board, where the flash is
 * the kernel's own MTD (nandsim) instead of the virtual recorder's simulated
 * chip: nandwrite ("-o DEV" or "-p DEV") and nandwrite_mboot (the boot-loader
 * partition /dev/mtd1), chosen by the name the program is started under.
 * Options as the partition writer passes them: "-g OFFSET", "-l LENGTH", "-m",
 * then the image file. The range is programmed from the partition's start page
 * by page through the MTD character device, bad blocks skipped and the last
 * page padded with 0xFF; a page that is not erased is refused. Each call is recorded like the rig's other tools
 * (sim/record.h), and a test may choose its exit status the same way. */
#define _GNU_SOURCE
#include "record.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#define BOOT_MTD "/dev/mtd1"

typedef struct {
    const char *pszDevice;
    const char *pszFile;
    unsigned long ulOffset;
    unsigned long ulLength; /* 0: to the end of the file */
} WRITE_ARGS_S;

static int ParseArgs(int argc, char **argv, WRITE_ARGS_S *pst)
{
    memset(pst, 0, sizeof *pst);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if ((!strcmp(a, "-o") || !strcmp(a, "-p")) && i + 1 < argc) pst->pszDevice = argv[++i];
        else if (!strcmp(a, "-g") && i + 1 < argc) pst->ulOffset = strtoul(argv[++i], NULL, 0);
        else if (!strcmp(a, "-l") && i + 1 < argc) pst->ulLength = strtoul(argv[++i], NULL, 0);
        else if (!strcmp(a, "-m")) continue;
        else if (a[0] == '-') return -1;
        else pst->pszFile = a;
    }
    return pst->pszFile && pst->pszDevice ? 0 : -1;
}

static unsigned char *ReadRange(const char *pszTool, const WRITE_ARGS_S *pst, size_t *pLen)
{
    int fd = open(pst->pszFile, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || (off_t)pst->ulOffset > st.st_size) {
        fprintf(stderr, "%s: can't read %s: %s\n", pszTool, pst->pszFile, fd < 0 ? strerror(errno) : "bad range");
        if (fd >= 0) close(fd);
        return NULL;
    }
    size_t len = pst->ulLength ? pst->ulLength : (size_t)st.st_size - pst->ulOffset;
    unsigned char *p = malloc(len ? len : 1);
    ssize_t n = p ? pread(fd, p, len, (off_t)pst->ulOffset) : -1;
    close(fd);
    if (n != (ssize_t)len) {
        fprintf(stderr, "%s: short image %s (%zd of %zu bytes at %lu)\n", pszTool, pst->pszFile, n, len, pst->ulOffset);
        free(p);
        return NULL;
    }
    *pLen = len;
    return p;
}

/* 1 bad, 0 good, -1 error (message printed). */
static int IsBad(const char *pszTool, int fd, uint64_t ullPos)
{
    loff_t llPos = (loff_t)ullPos;
    int iRet = ioctl(fd, MEMGETBADBLOCK, &llPos);
    if (iRet < 0) fprintf(stderr, "%s: MEMGETBADBLOCK at 0x%llx: %s\n", pszTool, (unsigned long long)ullPos, strerror(errno));
    return iRet < 0 ? -1 : iRet > 0;
}

static int Program(const char *pszTool, const char *pszDevice, const unsigned char *pData, size_t len)
{
    int fd = open(pszDevice, O_RDWR | O_SYNC | O_CLOEXEC);
    struct mtd_info_user stInfo;
    if (fd < 0 || ioctl(fd, MEMGETINFO, &stInfo) != 0) {
        fprintf(stderr, "%s: %s: %s\n", pszTool, pszDevice, strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    uint32_t ws = stInfo.writesize ? stInfo.writesize : 1, es = stInfo.erasesize;
    const char *pszSlash = strrchr(pszDevice, '/');
    const char *pszName = pszSlash ? pszSlash + 1 : pszDevice; /* "mtd5", as the rig's messages say */
    unsigned char *pPage = malloc(ws);
    uint64_t ullPos = 0;
    int iRet = pPage ? 0 : 1;
    for (size_t done = 0; iRet == 0 && done < len; done += ws, ullPos += ws) {
        int iBad = 0;
        while (ullPos < stInfo.size && ullPos % es == 0 && (iBad = IsBad(pszTool, fd, ullPos)) == 1) {
            printf("Bad block at %llx, %u block(s) will be skipped\n", (unsigned long long)ullPos, 1u);
            ullPos += es;
        }
        if (iBad < 0) { iRet = 1; break; }
        if (ullPos >= stInfo.size) {
            fprintf(stderr, "%s: not enough space in %s (%zu bytes left)\n", pszTool, pszDevice, len - done);
            iRet = 1;
            break;
        }
        size_t n = len - done < ws ? len - done : ws;
        /* The kernel would AND the bits into a programmed page; like the
         * recorder's writer (and the virtual recorder's), refuse it. */
        if (pread(fd, pPage, ws, (off_t)ullPos) != (ssize_t)ws || memcmp(pPage, pPage + 1, ws - 1) || pPage[0] != 0xff) {
            fprintf(stderr, "%s: write at 0x%llx on %s failed: %s\n", pszTool, (unsigned long long)ullPos, pszName, strerror(EIO));
            iRet = 1;
            break;
        }
        memset(pPage, 0xff, ws);
        memcpy(pPage, pData + done, n);
        if (pwrite(fd, pPage, ws, (off_t)ullPos) != (ssize_t)ws) {
            fprintf(stderr, "%s: write at 0x%llx on %s failed: %s\n", pszTool, (unsigned long long)ullPos, pszDevice, strerror(errno));
            iRet = 1;
        }
    }
    free(pPage);
    close(fd);
    return iRet;
}

static int WriteImage(const char *pszTool, int argc, char **argv, int iBoot)
{
    WRITE_ARGS_S st;
    int iArgs = ParseArgs(argc, argv, &st);
    if (iBoot) {
        st.pszDevice = BOOT_MTD;
        iArgs = st.pszFile ? 0 : -1;
    }
    if (iArgs != 0) {
        fprintf(stderr, "%s: bad arguments\n", pszTool);
        return 1;
    }
    size_t len = 0;
    unsigned char *p = ReadRange(pszTool, &st, &len);
    if (!p) return 1;
    int iRet = Program(pszTool, st.pszDevice, p, len);
    free(p);
    return iRet;
}

int main(int argc, char **argv)
{
    const char *pszSlash = strrchr(argv[0], '/');
    const char *pszName = pszSlash ? pszSlash + 1 : argv[0];
    int iBoot = !strcmp(pszName, "nandwrite_mboot");
    if (!iBoot && strcmp(pszName, "nandwrite") != 0) {
        fprintf(stderr, "nandtool: unknown tool name %s\n", pszName);
        return 127;
    }
    int iStatus = REC_NextStatus(pszName);
    if (iStatus == 0) iStatus = WriteImage(pszName, argc, argv, iBoot);
    REC_Append(pszName, argc, argv, iStatus);
    return iStatus;
}
