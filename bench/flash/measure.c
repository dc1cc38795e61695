/* SPDX-License-Identifier: Apache-2.0 */
/* measure -o FILE LABEL PROGRAM [ARG]...
 * Runs the program and appends "LABEL ELAPSED_SECONDS PEAK_RSS_KIB STATUS" to
 * FILE: the wall-clock time from start to end and the child's peak resident
 * set as the kernel counts it (wait4's ru_maxrss, KiB on Linux). The
 * program's own output passes through. */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 5 || strcmp(argv[1], "-o") != 0) {
        fprintf(stderr, "usage: measure -o FILE LABEL PROGRAM [ARG]...\n");
        return 2;
    }
    const char *pszOut = argv[2], *pszLabel = argv[3];
    argv += 3;
    struct timespec stStart, stEnd;
    clock_gettime(CLOCK_MONOTONIC, &stStart);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int iStatus = 0;
    struct rusage stUsage;
    if (pid < 0 || wait4(pid, &iStatus, 0, &stUsage) != pid) {
        perror("measure");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &stEnd);
    double dElapsed = (double)(stEnd.tv_sec - stStart.tv_sec) + (double)(stEnd.tv_nsec - stStart.tv_nsec) / 1e9;
    FILE *pOut = fopen(pszOut, "a");
    if (pOut == NULL) {
        perror(pszOut);
        return 2;
    }
    fprintf(pOut, "%s %.3f %ld %d\n", pszLabel, dElapsed, stUsage.ru_maxrss,
            WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1);
    fclose(pOut);
    return 0;
}
