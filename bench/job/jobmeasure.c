/* SPDX-License-Identifier: Apache-2.0 */
/* jobmeasure -o FILE -p PROCDIR [-t TRACE] LABEL PROGRAM [ARG]...
 * Runs the program (an update job) and appends one line to FILE:
 *   LABEL WALL_S STATUS OWN_CPU_S TREE_CPU_S HWM_KIB ANON_KIB FILE_KIB TASKS
 * WALL_S     start to end, monotonic clock
 * OWN_CPU_S  user + system time of the job's own process (its threads included)
 * TREE_CPU_S the same with every child it waited for (applets, device tools, shells)
 * HWM_KIB    the job process's peak resident set (VmHWM)
 * ANON_KIB   the largest anonymous resident part seen (heap, buffers, stacks)
 * FILE_KIB   the largest file-backed resident part seen (the program and its
 *            shared libraries)
 * TASKS      processes and threads started from the job's start to its end,
 *            the job itself not counted (the PID namespace's last PID)
 * PROCDIR is the real procfs of the namespace (the recorder shows its own
 * /proc). The CPU times come from the ended process's stat while it is still a
 * zombie (waitid with WNOWAIT); the memory parts are sampled every 2 ms.
 * With -t the job's console output goes through a pipe and TRACE gets
 * "SECONDS line TEXT" for each of its lines and "SECONDS progress VALUE" for
 * each change of /tmp/update_rate.log, seconds counted from the start. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "console_trace.h"

static long LastPid(const char *pszProc)
{
    char szPath[256];
    snprintf(szPath, sizeof szPath, "%s/sys/kernel/ns_last_pid", pszProc);
    FILE *fp = fopen(szPath, "re");
    long l = -1;
    if (fp) {
        if (fscanf(fp, "%ld", &l) != 1) l = -1;
        fclose(fp);
    }
    return l;
}

/* Peak of the status fields over the samples. */
static void SampleStatus(const char *pszProc, pid_t pid, long *plHwm, long *plAnon, long *plFile)
{
    char szPath[256], szLine[256];
    snprintf(szPath, sizeof szPath, "%s/%d/status", pszProc, (int)pid);
    FILE *fp = fopen(szPath, "re");
    if (!fp) return;
    while (fgets(szLine, sizeof szLine, fp)) {
        long v;
        if (sscanf(szLine, "VmHWM: %ld", &v) == 1 && v > *plHwm) *plHwm = v;
        if (sscanf(szLine, "RssAnon: %ld", &v) == 1 && v > *plAnon) *plAnon = v;
        if (sscanf(szLine, "RssFile: %ld", &v) == 1 && v > *plFile) *plFile = v;
    }
    fclose(fp);
}

/* utime, stime, cutime, cstime of an ended (zombie) process, in seconds. */
static int ReadTimes(const char *pszProc, pid_t pid, double *pdOwn, double *pdTree)
{
    char szPath[256], szBuf[4096];
    snprintf(szPath, sizeof szPath, "%s/%d/stat", pszProc, (int)pid);
    FILE *fp = fopen(szPath, "re");
    if (!fp) return -1;
    size_t n = fread(szBuf, 1, sizeof szBuf - 1, fp);
    fclose(fp);
    szBuf[n] = '\0';
    const char *p = strrchr(szBuf, ')'); /* the command name may hold blanks */
    if (!p) return -1;
    unsigned long long aull[4];
    /* after ")": state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime(14) ... */
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu", &aull[0], &aull[1], &aull[2],
               &aull[3]) != 4)
        return -1;
    double dTick = (double)sysconf(_SC_CLK_TCK);
    *pdOwn = (double)(aull[0] + aull[1]) / dTick;
    *pdTree = (double)(aull[0] + aull[1] + aull[2] + aull[3]) / dTick;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 7 || strcmp(argv[1], "-o") != 0 || strcmp(argv[3], "-p") != 0) {
        fprintf(stderr, "usage: jobmeasure -o FILE -p PROCDIR [-t TRACE] LABEL PROGRAM [ARG]...\n");
        return 2;
    }
    const char *pszOut = argv[2], *pszProc = argv[4];
    int iArg = 5;
    TRACE_S stTrace = {NULL, -1, "", 0, ""};
    if (argc > 8 && !strcmp(argv[5], "-t")) {
        stTrace.pTrace = fopen(argv[6], "we");
        if (!stTrace.pTrace) {
            perror(argv[6]);
            return 2;
        }
        iArg = 7;
    }
    const char *pszLabel = argv[iArg];
    char **apszProgram = argv + iArg + 1;
    int aiPipe[2] = {-1, -1};
    if (stTrace.pTrace && pipe2(aiPipe, O_CLOEXEC) != 0) {
        perror("pipe");
        return 2;
    }
    double dStart = Now();
    pid_t pid = StartChild(apszProgram, aiPipe[1], 0);
    if (pid < 0) return 2;
    if (aiPipe[1] >= 0) close(aiPipe[1]);
    stTrace.iPipe = aiPipe[0];
    long lHwm = 0, lAnon = 0, lFile = 0;
    for (;;) {
        const int iRunning = ChildRunning(pid);
        if (iRunning < 0) return 2;
        if (iRunning == 0) break;
        SampleStatus(pszProc, pid, &lHwm, &lAnon, &lFile);
        if (stTrace.pTrace) {
            TraceProgress(&stTrace, Now() - dStart);
            TraceConsole(&stTrace, dStart, 2);
        } else {
            struct timespec ts = {0, 2000000};
            nanosleep(&ts, NULL);
        }
    }
    double dWall = Now() - dStart;
    if (stTrace.pTrace) {
        TraceProgress(&stTrace, Now() - dStart);
        while (stTrace.iPipe >= 0) TraceConsole(&stTrace, dStart, 50);
        fprintf(stTrace.pTrace, "%.4f end\n", dWall);
        fclose(stTrace.pTrace);
    }
    long lLast = LastPid(pszProc);
    double dOwn = -1, dTree = -1;
    (void)ReadTimes(pszProc, pid, &dOwn, &dTree);
    int iStatus = 0;
    (void)waitpid(pid, &iStatus, 0);
    FILE *pOut = fopen(pszOut, "a");
    if (!pOut) {
        perror(pszOut);
        return 2;
    }
    fprintf(pOut, "%s %.4f %d %.3f %.3f %ld %ld %ld %ld\n", pszLabel, dWall,
            WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, dOwn, dTree, lHwm, lAnon, lFile,
            lLast >= 0 ? lLast - (long)pid : -1);
    fclose(pOut);
    return 0;
}
