/* SPDX-License-Identifier: Apache-2.0 */
/* PID 1 of the virtual recorder, /bin/busybox, and the real-procfs wrapper.
 *
 * init: starts the command, reaps every orphan, and turns each SIGTERM (the
 * tool's reboot request) into a record instead of a shutdown. When the
 * command ends it copies /tmp and /var into the results ("fs/"), notes the
 * exit status and ends with it, which ends the recorder.
 * Usage: init [--session] [--] COMMAND [ARG]...
 *
 * /bin/busybox: "flashcp" and "flash_eraseall" go to the tool's own applets
 * (the system's copies behave as the tool's), every other applet to Debian's.
 *
 * pidof, ps: BusyBox reads processes from /proc, which in the recorder holds
 * the driver files; these run it with the real procfs bound over /proc in a
 * mount namespace of their own. */
#define _GNU_SOURCE
#include "record.h"
#include "vrec.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t Spawn(char **argv, const sigset_t *pstOld)
{
    pid_t pid = fork();
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, pstOld, NULL);
        execv(argv[0], argv);
        fprintf(stderr, "vrec init: can't run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

static void Snapshot(const sigset_t *pstOld)
{
    char szDest[512];
    REC_Path(szDest, sizeof szDest, "fs");
    char *apszMkdir[] = {VREC_DEBIAN_BUSYBOX, "mkdir", "-p", szDest, NULL};
    char *apszCopy[] = {VREC_DEBIAN_BUSYBOX, "cp", "-a", "/tmp", "/var", szDest, NULL};
    char **aapsz[] = {apszMkdir, apszCopy};
    for (int i = 0; i < 2; ++i) {
        pid_t pid = Spawn(aapsz[i], pstOld);
        while (pid > 0 && waitpid(pid, NULL, 0) < 0 && errno == EINTR) {}
    }
}

static void NoteStatus(int iStatus)
{
    char szPath[512];
    FILE *fp = fopen(REC_Path(szPath, sizeof szPath, "exit_status"), "we");
    if (!fp) return;
    fprintf(fp, "%d\n", iStatus);
    fclose(fp);
}

/* With "--session" the command gets a session of its own with the terminal
 * on its standard input as controlling terminal (an interactive shell's job
 * control needs one whose process groups it can see). */
static void TakeTerminal(void)
{
    if (setsid() < 0 || ioctl(0, TIOCSCTTY, 0) != 0)
        fprintf(stderr, "vrec init: no controlling terminal: %s\n", strerror(errno));
}

int VREC_Init(int argc, char **argv)
{
    int iFirst = 1;
    if (iFirst < argc && !strcmp(argv[iFirst], "--session")) {
        TakeTerminal();
        ++iFirst;
    }
    if (iFirst < argc && !strcmp(argv[iFirst], "--")) ++iFirst;
    if (iFirst >= argc) {
        fprintf(stderr, "usage: init [--session] [--] COMMAND [ARG]...\n");
        return 2;
    }
    sigset_t stWait, stOld;
    sigemptyset(&stWait);
    int aiSig[] = {SIGTERM, SIGCHLD, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2};
    for (size_t i = 0; i < sizeof aiSig / sizeof aiSig[0]; ++i) sigaddset(&stWait, aiSig[i]);
    sigprocmask(SIG_BLOCK, &stWait, &stOld);
    pid_t pidMain = Spawn(argv + iFirst, &stOld);
    int iExit = 127;
    while (pidMain > 0) {
        siginfo_t stInfo;
        if (sigwaitinfo(&stWait, &stInfo) < 0) continue;
        if (stInfo.si_signo == SIGTERM) {
            char szFrom[32];
            snprintf(szFrom, sizeof szFrom, "%d", (int)stInfo.si_pid);
            char *apsz[] = {"SIGTERM", szFrom};
            REC_Append("init", 2, apsz, 0);
            continue;
        }
        if (stInfo.si_signo != SIGCHLD) continue;
        int iStatus;
        pid_t pid;
        while ((pid = waitpid(-1, &iStatus, WNOHANG)) > 0) {
            if (pid != pidMain) continue;
            iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
            pidMain = 0;
        }
    }
    Snapshot(&stOld);
    NoteStatus(iExit);
    return iExit;
}

int VREC_Busybox(int argc, char **argv)
{
    if (argc > 1 && (!strcmp(argv[1], "flashcp") || !strcmp(argv[1], "flash_eraseall"))) {
        int iStatus = REC_NextStatus("busybox");
        REC_Append("busybox", argc, argv, iStatus);
        if (iStatus != 0) return iStatus;
        execv(VREC_TOOL, argv);
        fprintf(stderr, "busybox: can't run %s: %s\n", VREC_TOOL, strerror(errno));
        return 127;
    }
    execv(VREC_DEBIAN_BUSYBOX, argv);
    fprintf(stderr, "busybox: can't run %s: %s\n", VREC_DEBIAN_BUSYBOX, strerror(errno));
    return 127;
}

int VREC_WithRealProc(int argc, char **argv)
{
    (void)argc;
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount(VREC_REAL_PROC, "/proc", NULL, MS_BIND | MS_REC, NULL) != 0) {
        fprintf(stderr, "%s: can't show the real /proc: %s\n", argv[0], strerror(errno));
        return 1;
    }
    execv(VREC_DEBIAN_BUSYBOX, argv);
    fprintf(stderr, "%s: can't run %s: %s\n", argv[0], VREC_DEBIAN_BUSYBOX, strerror(errno));
    return 127;
}
