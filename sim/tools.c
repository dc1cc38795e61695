/* SPDX-License-Identifier: Apache-2.0 */
/* The recorder's device tools that Debian lacks, as one multi-call program
 * chosen by the name it is started under: nandwrite, nandwrite_mboot,
 * ubiupdatevol, loadtools, flash_tool, mount, reboot, killall. Each records its
 * call (record.h), takes the exit status a test chose for it, and when that is
 * 0 acts on the simulated flash or records as a real tool would.
 * The same program is also the recorder's init (init.c), /bin/busybox and the
 * procfs wrapper of pidof and ps (init.c), and the rig's MTD probe (probe.c). */
#define _GNU_SOURCE
#include "flashsim.h"
#include "record.h"
#include "vrec.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef struct {
    const char *pszDevice; /* nandwrite "-o"/"-p" operand */
    const char *pszFile;   /* last operand */
    unsigned long ulOffset;
    unsigned long ulLength;
} WRITE_ARGS_S;

/* Options of the NAND tools as the writer passes them: "-o DEV" or "-p DEV",
 * "-g OFFSET", "-l LENGTH", "-m" (a flag), then the image file. */
static int ParseWriteArgs(int argc, char **argv, WRITE_ARGS_S *pst)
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
    return pst->pszFile ? 0 : -1;
}

/* Reads the byte range of the image; the length 0 means "to the end". */
static unsigned char *ReadRange(const char *pszTool, const WRITE_ARGS_S *pst, size_t *pLen)
{
    int fd = open(pst->pszFile, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "%s: can't open %s: %s\n", pszTool, pst->pszFile, strerror(errno));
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

/* 1 when the page reads erased. The kernel's MTD programs a page again
 * without complaint (the bits are ANDed); the recorder's NAND writers do not
 * write over data, so neither do these. */
static int PageErased(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullPos, unsigned char *pBuf)
{
    long n = SIM_Peek(pstGeom, iMtd, ullPos, pBuf, pstGeom->ulWriteSize);
    for (long i = 0; i < n; ++i)
        if (pBuf[i] != 0xff) return 0;
    return n >= 0;
}

/* Programs the data from the partition's start, page by page, skipping bad
 * blocks and padding the last page with 0xFF, as a NAND writer does. */
static int NandProgram(const char *pszTool, int iMtd, const unsigned char *pData, size_t len)
{
    SIM_GEOM_S stGeom;
    if (SIM_Load(&stGeom) != 0 || iMtd < 0 || !stGeom.astPart[iMtd].iUsed) {
        fprintf(stderr, "%s: no such MTD device mtd%d\n", pszTool, iMtd);
        return 1;
    }
    uint32_t ws = stGeom.ulWriteSize, es = stGeom.ulEraseSize;
    unsigned char *pPage = malloc(ws);
    uint64_t ullPos = 0;
    for (size_t done = 0; pPage && done < len; done += ws, ullPos += ws) {
        while (ullPos % es == 0 && SIM_IsBad(&stGeom, iMtd, ullPos) == 1) {
            printf("Bad block at %llx, %u block(s) will be skipped\n", (unsigned long long)ullPos, 1u);
            ullPos += es;
        }
        size_t n = len - done < ws ? len - done : ws;
        long lRet = PageErased(&stGeom, iMtd, ullPos, pPage) ? 0 : -EIO;
        memset(pPage, 0xff, ws);
        memcpy(pPage, pData + done, n);
        if (lRet == 0) lRet = SIM_Write(&stGeom, iMtd, ullPos, pPage, ws);
        if (lRet < 0) {
            fprintf(stderr, "%s: write at 0x%llx on mtd%d failed: %s\n", pszTool, (unsigned long long)ullPos, iMtd,
                    strerror((int)-lRet));
            free(pPage);
            return 1;
        }
    }
    if (!pPage) return 1;
    free(pPage);
    return 0;
}

static int WriteImage(const char *pszTool, int argc, char **argv, int iMtd)
{
    WRITE_ARGS_S st;
    if (ParseWriteArgs(argc, argv, &st) != 0 || (iMtd < 0 && !st.pszDevice)) {
        fprintf(stderr, "%s: bad arguments\n", pszTool);
        return 1;
    }
    if (iMtd < 0) iMtd = SIM_MtdIndex(st.pszDevice);
    size_t len = 0;
    unsigned char *p = ReadRange(pszTool, &st, &len);
    if (!p) return 1;
    int iRet = NandProgram(pszTool, iMtd, p, len);
    free(p);
    return iRet;
}

/* "/dev/ubi0_0 --skip OFFSET -s SIZE FILE": the volume is kept as a file. */
static int UbiUpdateVol(int argc, char **argv)
{
    WRITE_ARGS_S st = {0};
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "--skip") && i + 1 < argc) st.ulOffset = strtoul(argv[++i], NULL, 0);
        else if (!strcmp(argv[i], "-s") && i + 1 < argc) st.ulLength = strtoul(argv[++i], NULL, 0);
        else st.pszFile = argv[i];
    }
    if (argc < 3 || strcmp(argv[1], "/dev/ubi0_0") != 0 || !st.pszFile) {
        fprintf(stderr, "ubiupdatevol: bad arguments\n");
        return 1;
    }
    size_t len = 0;
    unsigned char *p = ReadRange("ubiupdatevol", &st, &len);
    if (!p) return 1;
    char szPath[512];
    FILE *fp = fopen(REC_Path(szPath, sizeof szPath, "ubi0_0.img"), "wbe");
    int iRet = (fp && fwrite(p, 1, len, fp) == len) ? 0 : 1;
    if (fp && fclose(fp) != 0) iRet = 1;
    free(p);
    return iRet;
}

/* Stores a file under a directory of the state: "records/NAME" for loadtools,
 * "flash_tool/BASENAME" for flash_tool. */
static int StoreFile(const char *pszTool, const char *pszDir, const char *pszFile, const char *pszName)
{
    char szDir[512], szPath[1024];
    REC_Path(szDir, sizeof szDir, pszDir);
    mkdir(szDir, 0755);
    snprintf(szPath, sizeof szPath, "%s/%s", szDir, pszName);
    return REC_CopyFile(pszTool, pszFile, szPath) == 0 ? 0 : 1;
}

static int LoadTools(int argc, char **argv)
{
    if (argc != 3 || strchr(argv[2], '/') || argv[2][0] == '.') {
        fprintf(stderr, "loadtools: usage: loadtools FILE RECORD\n");
        return 1;
    }
    return StoreFile("loadtools", "records", argv[1], argv[2]);
}

static int FlashTool(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "w") != 0) {
        fprintf(stderr, "flash_tool: usage: flash_tool w FILE\n");
        return 1;
    }
    char szCopy[512];
    snprintf(szCopy, sizeof szCopy, "%s", argv[2]);
    return StoreFile("flash_tool", "flash_tool", argv[2], basename(szCopy));
}

/* Name of a process from the real procfs: its command name and the last
 * component of its first word. */
static int ProcessIs(const char *pszPid, const char *pszName)
{
    char szPath[300], szBuf[4096];
    snprintf(szPath, sizeof szPath, "%s/%s/comm", VREC_REAL_PROC, pszPid);
    FILE *fp = fopen(szPath, "re");
    if (fp) {
        int iMatch = fgets(szBuf, sizeof szBuf, fp) && (szBuf[strcspn(szBuf, "\n")] = '\0', !strcmp(szBuf, pszName));
        fclose(fp);
        if (iMatch) return 1;
    }
    snprintf(szPath, sizeof szPath, "%s/%s/cmdline", VREC_REAL_PROC, pszPid);
    fp = fopen(szPath, "re");
    if (!fp) return 0;
    size_t n = fread(szBuf, 1, sizeof szBuf - 1, fp);
    fclose(fp);
    szBuf[n] = '\0';
    const char *pszBase = strrchr(szBuf, '/');
    return n > 0 && !strcmp(pszBase ? pszBase + 1 : szBuf, pszName);
}

/* Stops the processes of the named programs inside the recorder; init and the
 * caller are never hit. Status 1 when nothing was signalled, as killall does. */
static int KillAll(int argc, char **argv)
{
    int iSig = SIGTERM, iKilled = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] == '-') {
            if (a[1] >= '0' && a[1] <= '9') iSig = atoi(a + 1);
            else if (!strcmp(a + 1, "KILL") || !strcmp(a + 1, "SIGKILL")) iSig = SIGKILL;
            else if (!strcmp(a + 1, "TERM") || !strcmp(a + 1, "SIGTERM")) iSig = SIGTERM;
            continue;
        }
        DIR *pDir = opendir(VREC_REAL_PROC);
        for (struct dirent *pEnt = pDir ? readdir(pDir) : NULL; pEnt; pEnt = readdir(pDir)) {
            pid_t pid = (pid_t)atoi(pEnt->d_name);
            if (pid <= 1 || pid == getpid() || !ProcessIs(pEnt->d_name, a)) continue;
            if (kill(pid, iSig) == 0) ++iKilled;
        }
        if (pDir) closedir(pDir);
    }
    return iKilled ? 0 : 1;
}

/* Runs a simulator: record the call with its outcome, act unless a test chose
 * a failure status for this call. */
static int RunTool(const char *pszTool, int argc, char **argv)
{
    int iStatus = REC_NextStatus(pszTool);
    if (iStatus == 0) {
        if (!strcmp(pszTool, "nandwrite")) iStatus = WriteImage(pszTool, argc, argv, -1);
        else if (!strcmp(pszTool, "nandwrite_mboot")) iStatus = WriteImage(pszTool, argc, argv, VREC_BOOT_MTD);
        else if (!strcmp(pszTool, "ubiupdatevol")) iStatus = UbiUpdateVol(argc, argv);
        else if (!strcmp(pszTool, "loadtools")) iStatus = LoadTools(argc, argv);
        else if (!strcmp(pszTool, "flash_tool")) iStatus = FlashTool(argc, argv);
        else if (!strcmp(pszTool, "killall")) iStatus = KillAll(argc, argv);
        /* mount and reboot only record: nothing on the host may move. */
    }
    REC_Append(pszTool, argc, argv, iStatus);
    return iStatus;
}

int main(int argc, char **argv)
{
    static const char *const apszTools[] = {"nandwrite",  "nandwrite_mboot", "ubiupdatevol", "loadtools",
                                            "flash_tool", "mount",           "reboot",       "killall"};
    const char *pszSlash = strrchr(argv[0], '/');
    const char *pszName = pszSlash ? pszSlash + 1 : argv[0];
    for (size_t i = 0; i < sizeof apszTools / sizeof apszTools[0]; ++i)
        if (!strcmp(pszName, apszTools[i])) return RunTool(apszTools[i], argc, argv);
    if (!strcmp(pszName, "init") || !strcmp(pszName, "vrec-init")) return VREC_Init(argc, argv);
    if (!strcmp(pszName, "busybox")) return VREC_Busybox(argc, argv);
    if (!strcmp(pszName, "pidof") || !strcmp(pszName, "ps")) return VREC_WithRealProc(argc, argv);
    if (!strcmp(pszName, "mtdprobe")) return VREC_Probe(argc, argv);
    fprintf(stderr, "vrec-tool: unknown tool name %s\n", pszName);
    return 127;
}
