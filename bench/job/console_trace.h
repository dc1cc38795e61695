/* SPDX-License-Identifier: Apache-2.0 */
/* What the benchmark samplers share (bench/job/jobmeasure.c,
 * bench/stream/sampler/streammeasure.c): the clock and the trace of the
 * job's console lines and progress values. Included by one C file each. */
#ifndef BENCH_CONSOLE_TRACE_H
#define BENCH_CONSOLE_TRACE_H

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The trace: console lines as they come, progress values as they change. */
typedef struct {
    FILE *pTrace;
    int iPipe;
    char szPart[4096];
    size_t ulPart;
    char szProgress[32];
} TRACE_S;

/* dT: the time to trace the value at. */
static void TraceProgress(TRACE_S *pst, double dT)
{
    char szNow[32] = "";
    int fd = open("/tmp/update_rate.log", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, szNow, sizeof szNow - 1);
        szNow[n > 0 ? n : 0] = '\0';
        close(fd);
    }
    if (szNow[0] && strcmp(szNow, pst->szProgress) != 0) {
        fprintf(pst->pTrace, "%.4f progress %s\n", dT, szNow);
        snprintf(pst->szProgress, sizeof pst->szProgress, "%s", szNow);
    }
}

/* Reads what the pipe has (waiting at most ms) and traces whole lines. */
static void TraceConsole(TRACE_S *pst, double dStart, int iWaitMs)
{
    struct pollfd stPoll = {pst->iPipe, POLLIN, 0};
    if (pst->iPipe < 0 || poll(&stPoll, 1, iWaitMs) <= 0) {
        if (pst->iPipe < 0 && iWaitMs > 0) {
            struct timespec ts = {0, (long)iWaitMs * 1000000L};
            nanosleep(&ts, NULL);
        }
        return;
    }
    char szBuf[4096];
    ssize_t n = read(pst->iPipe, szBuf, sizeof szBuf);
    if (n <= 0) {
        close(pst->iPipe);
        pst->iPipe = -1;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        char c = szBuf[i];
        if (c == '\n' || c == '\r' || pst->ulPart + 1 >= sizeof pst->szPart) {
            pst->szPart[pst->ulPart] = '\0';
            if (pst->ulPart > 0) fprintf(pst->pTrace, "%.4f line %s\n", Now() - dStart, pst->szPart);
            pst->ulPart = 0;
            if (c == '\n' || c == '\r') continue;
        }
        pst->szPart[pst->ulPart++] = c;
    }
}

/* Starts the program with its standard output (bStderr: and its error
 * output) into iOutFd unless that is -1: its pid, or -1 after a message. */
static pid_t StartChild(char **apszProgram, int iOutFd, int bStderr)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (iOutFd >= 0) dup2(iOutFd, STDOUT_FILENO);
        if (iOutFd >= 0 && bStderr) dup2(iOutFd, STDERR_FILENO);
        execv(apszProgram[0], apszProgram);
        perror(apszProgram[0]);
        _exit(127);
    }
    if (pid < 0) perror("fork");
    return pid;
}

/* 1 while the child runs, 0 once it has ended (left for the caller to reap),
 * -1 after an error. */
static int ChildRunning(pid_t pid)
{
    siginfo_t si;
    memset(&si, 0, sizeof si);
    if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
        perror("waitid");
        return -1;
    }
    return si.si_pid == pid ? 0 : 1;
}

#endif
