/* SPDX-License-Identifier: Apache-2.0 */
/* streammeasure -o FILE -p PROCDIR -t TRACE -s SIZE [-x NAME]... PROGRAM [ARG]...
 * Runs the program (an update job) inside the virtual recorder and writes one
 * line of "key=value" words to FILE:
 *   wall        start to end, seconds, monotonic clock
 *   status      the job's exit status
 *   hwm_kib     the job process's peak resident set (VmHWM; the job execs its
 *               self-copy in the same process, so the peak before it counts)
 *   tree_kib    the largest sum of VmRSS over the job and every process below
 *               it seen at one sample (the flash tools it starts included;
 *               shared library pages count once per process), leaving out
 *               processes whose command name a -x names
 *   anon_kib    the same for RssAnon (heap, buffers, stacks)
 *   all_kib     the largest sum of VmRSS with those processes too
 *   tmp_base_kib  /tmp's allocated size at the start
 *   tmp_kib     the largest allocated size of /tmp seen, less tmp_base_kib
 *   ram_kib     the largest anon_kib + tmp_kib of one sample: the memory the
 *               job takes beyond its program and libraries (/tmp is RAM)
 *   pkg_max     the largest size /tmp/Program.bin had (-1: it never appeared)
 *   pkg_full_s  seconds from the start until /tmp/Program.bin had SIZE bytes
 *               (-1: never), i.e. the end of a download into /tmp
 *   big_max     the largest single file seen in /tmp, and big_name its name
 *   samples     samples taken (one about every 2 ms)
 * TRACE gets "SECONDS line TEXT" for each line the job prints (standard
 * output and error) and "SECONDS progress VALUE" for each change of
 * /tmp/update_rate.log. PROCDIR is the namespace's real procfs (the
 * recorder's /proc is its own). */
#define _GNU_SOURCE
#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../../job/console_trace.h"

#define MAX_PROCS 512

#define MAX_EXCLUDED 8

typedef struct {
    long lHwm, lTree, lAnon, lAll, lTmpBase, lTmp, lRam, lSamples;
    long lAnonNow, lTmpNow; /* the last sample's */
    const char *apszExclude[MAX_EXCLUDED];
    int iExclude;
    long long llPkgMax, llBigMax, llSize;
    double dPkgFull;
    char szBigName[1024];
} PEAKS_S;

/* A field "Name:   N kB" of PROCDIR/PID/status, -1 when absent. */
static long StatusField(const char *pszStatus, const char *pszName)
{
    const char *p = strstr(pszStatus, pszName);
    return p ? strtol(p + strlen(pszName), NULL, 10) : -1;
}

static int ReadSmall(const char *pszPath, char *pszBuf, size_t ulSize)
{
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, pszBuf, ulSize - 1);
    close(fd);
    pszBuf[n > 0 ? n : 0] = '\0';
    return n > 0 ? 0 : -1;
}

/* The job's own peak, and the sums over the job and its descendants. */
static void SampleProcs(const char *pszProc, pid_t pidJob, PEAKS_S *pst)
{
    pid_t aPid[MAX_PROCS], aParent[MAX_PROCS];
    char acExcluded[MAX_PROCS] = {0};
    int n = 0;
    DIR *pDir = opendir(pszProc);
    if (!pDir) return;
    struct dirent *pEnt;
    char szPath[512], szBuf[4096];
    while ((pEnt = readdir(pDir)) != NULL && n < MAX_PROCS) {
        if (!isdigit((unsigned char)pEnt->d_name[0])) continue;
        snprintf(szPath, sizeof szPath, "%s/%s/stat", pszProc, pEnt->d_name);
        if (ReadSmall(szPath, szBuf, sizeof szBuf) != 0) continue;
        char *p = strrchr(szBuf, ')'); /* the command name may hold blanks */
        const char *pszName = strchr(szBuf, '(');
        int iParent = 0;
        if (!p || !pszName || sscanf(p + 2, "%*c %d", &iParent) != 1) continue;
        *p = '\0';
        for (int k = 0; k < pst->iExclude; ++k) {
            if (strcmp(pszName + 1, pst->apszExclude[k]) == 0) acExcluded[n] = 1;
        }
        aPid[n] = (pid_t)atoi(pEnt->d_name);
        aParent[n++] = (pid_t)iParent;
    }
    closedir(pDir);
    /* Descendants: repeat until no process joins (the list is small). */
    char acIn[MAX_PROCS] = {0};
    for (int iChanged = 1; iChanged;) {
        iChanged = 0;
        for (int i = 0; i < n; ++i) {
            if (acIn[i]) continue;
            int bIn = aPid[i] == pidJob;
            for (int j = 0; !bIn && j < n; ++j) bIn = acIn[j] && aPid[j] == aParent[i];
            if (bIn) acIn[i] = 1, iChanged = 1;
        }
    }
    long lTree = 0, lAnon = 0, lAll = 0;
    for (int i = 0; i < n; ++i) {
        if (!acIn[i]) continue;
        snprintf(szPath, sizeof szPath, "%s/%d/status", pszProc, (int)aPid[i]);
        if (ReadSmall(szPath, szBuf, sizeof szBuf) != 0) continue;
        long lRss = StatusField(szBuf, "VmRSS:"), lA = StatusField(szBuf, "RssAnon:");
        lRss = lRss > 0 ? lRss : 0;
        lAll += lRss;
        if (!acExcluded[i]) lTree += lRss, lAnon += lA > 0 ? lA : 0;
        if (aPid[i] == pidJob) {
            long lHwm = StatusField(szBuf, "VmHWM:");
            if (lHwm > pst->lHwm) pst->lHwm = lHwm;
        }
    }
    pst->lAnonNow = lAnon;
    if (lTree > pst->lTree) pst->lTree = lTree;
    if (lAnon > pst->lAnon) pst->lAnon = lAnon;
    if (lAll > pst->lAll) pst->lAll = lAll;
}

/* Allocated KiB below a directory (symbolic links not followed). */
static long DirKib(const char *pszDir, int iDepth, PEAKS_S *pst)
{
    DIR *pDir = opendir(pszDir);
    if (!pDir) return 0;
    long lKib = 0;
    struct dirent *pEnt;
    char szPath[1024];
    while ((pEnt = readdir(pDir)) != NULL) {
        if (!strcmp(pEnt->d_name, ".") || !strcmp(pEnt->d_name, "..")) continue;
        snprintf(szPath, sizeof szPath, "%s/%s", pszDir, pEnt->d_name);
        struct stat st;
        if (lstat(szPath, &st) != 0) continue;
        lKib += (long)(st.st_blocks / 2);
        if (S_ISDIR(st.st_mode) && iDepth < 4) lKib += DirKib(szPath, iDepth + 1, pst);
        if (S_ISREG(st.st_mode) && pst && (long long)st.st_size > pst->llBigMax) {
            pst->llBigMax = (long long)st.st_size;
            snprintf(pst->szBigName, sizeof pst->szBigName, "%s", szPath);
        }
    }
    closedir(pDir);
    return lKib;
}

static void SampleTmp(PEAKS_S *pst, double dT)
{
    long lKib = DirKib("/tmp", 0, pst) - pst->lTmpBase;
    pst->lTmpNow = lKib;
    if (lKib > pst->lTmp) pst->lTmp = lKib;
    struct stat st;
    if (stat("/tmp/Program.bin", &st) == 0) {
        if ((long long)st.st_size > pst->llPkgMax) pst->llPkgMax = (long long)st.st_size;
        if (pst->dPkgFull < 0 && (long long)st.st_size >= pst->llSize) pst->dPkgFull = dT;
    }
}

int main(int argc, char **argv)
{
    if (argc < 10 || strcmp(argv[1], "-o") != 0 || strcmp(argv[3], "-p") != 0 || strcmp(argv[5], "-t") != 0 ||
        strcmp(argv[7], "-s") != 0) {
        fprintf(stderr, "usage: streammeasure -o FILE -p PROCDIR -t TRACE -s SIZE [-x NAME]... PROGRAM [ARG]...\n");
        return 2;
    }
    PEAKS_S st = {0};
    int iArg = 9;
    for (; iArg + 1 < argc && !strcmp(argv[iArg], "-x") && st.iExclude < MAX_EXCLUDED; iArg += 2)
        st.apszExclude[st.iExclude++] = argv[iArg + 1];
    const char *pszOut = argv[2], *pszProc = argv[4];
    TRACE_S stTrace = {fopen(argv[6], "we"), -1, "", 0, ""};
    if (!stTrace.pTrace) {
        perror(argv[6]);
        return 2;
    }
    st.llSize = atoll(argv[8]);
    st.llPkgMax = -1;
    st.dPkgFull = -1;
    st.lTmpBase = DirKib("/tmp", 0, NULL);
    char **apszProgram = argv + iArg;
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        perror("pipe");
        return 2;
    }
    double dStart = Now();
    pid_t pid = StartChild(apszProgram, aiPipe[1], 1);
    if (pid < 0) return 2;
    close(aiPipe[1]);
    stTrace.iPipe = aiPipe[0];
    for (;;) {
        const int iRunning = ChildRunning(pid);
        if (iRunning < 0) return 2;
        if (iRunning == 0) break;
        double dT = Now() - dStart;
        SampleProcs(pszProc, pid, &st);
        SampleTmp(&st, dT);
        if (st.lAnonNow + st.lTmpNow > st.lRam) st.lRam = st.lAnonNow + st.lTmpNow;
        TraceProgress(&stTrace, dT);
        TraceConsole(&stTrace, dStart, 2);
        ++st.lSamples;
    }
    double dWall = Now() - dStart;
    SampleTmp(&st, dWall);
    TraceProgress(&stTrace, dWall);
    while (stTrace.iPipe >= 0) TraceConsole(&stTrace, dStart, 50);
    fprintf(stTrace.pTrace, "%.4f end\n", dWall);
    fclose(stTrace.pTrace);
    int iStatus = 0;
    (void)waitpid(pid, &iStatus, 0);
    FILE *pOut = fopen(pszOut, "we");
    if (!pOut) {
        perror(pszOut);
        return 2;
    }
    fprintf(pOut,
            "wall=%.4f status=%d hwm_kib=%ld tree_kib=%ld anon_kib=%ld all_kib=%ld tmp_base_kib=%ld tmp_kib=%ld "
            "ram_kib=%ld pkg_max=%lld pkg_full_s=%.4f big_max=%lld big_name=%s samples=%ld\n",
            dWall, WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, st.lHwm, st.lTree, st.lAnon, st.lAll, st.lTmpBase,
            st.lTmp, st.lRam, st.llPkgMax, st.dPkgFull, st.llBigMax, st.szBigName[0] ? st.szBigName : "-", st.lSamples);
    fclose(pOut);
    return 0;
}
